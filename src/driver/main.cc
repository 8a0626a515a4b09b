/*
 * Passes the command line to the run driver and exits with the code it returns.
 */
#include "driver/run.h"

int main(int argc, char** argv) {
    return vextrel::run(argc, argv);
}
