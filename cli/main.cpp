#include "cli/entry.hpp"

int main(int argc, char** argv) { return halvorix::cli::run_main(argc, argv); }
