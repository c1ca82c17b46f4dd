#pragma once
// The shell's entry point, called by main().

namespace brastelline_desktop {

// Runs the program with its command line; returns the process exit code.
int run_program(int argc, char** argv);

}  // namespace brastelline_desktop
