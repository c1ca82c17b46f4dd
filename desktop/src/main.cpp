// The program's entry: hands over to the shell.
#include "brastelline_desktop/app/lib.hpp"

int main(int argc, char** argv) { return brastelline_desktop::run_program(argc, argv); }
