// The program's entry point: everything happens in run().
#include <cstdlib>

#include "lib.hpp"

int main() { std::exit(vorn::run()); }
