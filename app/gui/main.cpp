/*
 * Runs the dialog in its own modal event loop, then returns 0 whatever the compile's outcome.
 */
#include "app/gui/vexracompiler.h"

int main(int argc, char** argv) {
    CVexraCompilerApp application(argc, argv);
    application.InitInstance();
    return 0;
}
