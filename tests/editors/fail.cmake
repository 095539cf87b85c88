# A test that fails with its reason, for a test area whose subject could not be built.
message(FATAL_ERROR "${REASON}")
