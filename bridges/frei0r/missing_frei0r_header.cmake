# The test a bridge test area adds when frei0r.h was missing at configure time: it fails and
# says what to do (never a skip).
#   add_test(NAME ... COMMAND ${CMAKE_COMMAND} -P .../missing_frei0r_header.cmake)
message(FATAL_ERROR "frei0r.h was not found when the build was configured, so the frei0r bridge was not built: "
                    "run scripts/install-test-deps, then configure again")
