#include "shell/run.hpp"

int main(int argc, char** argv) { zemti::run(argc, argv); }
