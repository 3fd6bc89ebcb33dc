/*
 * Copies every argv entry into run::run and returns its result.
 */
#include <string>
#include <vector>

#include "lib/run.hpp"

int main(int argc, char** argv) { return run::run(std::vector<std::string>(argv, argv + argc)); }
