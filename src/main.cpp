/*
 * Program entry: passes the command line to the shell's run.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { tessary::shell::run(argc, argv); }
