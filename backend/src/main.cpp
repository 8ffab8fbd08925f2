/*
 * Hands the command line to qdb::run and exits with its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return qdb::run(argc, argv); }
