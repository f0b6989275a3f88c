/*
 * Passes the command line on and returns the resulting exit status.
 */
#include "intents/intents_extension.h"

int main(int argc, char** argv) { return vondrel::VondrelNotesIntentsExtension::main(argc, argv); }
