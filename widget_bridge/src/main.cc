/*
 * Hands the process's arguments to the bridge and returns its exit status.
 */
#include "widget_bridge/bridge.h"

int main(int argc, char** argv) { return vondrel::VondrelNotesWidgetBridgeCLI::main(argc, argv); }
