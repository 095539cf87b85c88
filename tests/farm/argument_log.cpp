// Stands in for vmx-render in a job array: writes the arguments it was given, each ending in a
// NUL byte, to $VMX_ARGUMENT_LOG/task-$SLURM_ARRAY_TASK_ID.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* folder = std::getenv("VMX_ARGUMENT_LOG");
    const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
    if (folder == nullptr || task == nullptr) {
        std::fputs("argument log: VMX_ARGUMENT_LOG and SLURM_ARRAY_TASK_ID must be set\n", stderr);
        return 2;
    }
    const std::string file = std::string(folder) + "/task-" + task;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        std::perror(file.c_str());
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::fputs(argv[i], out);
        std::fputc('\0', out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
