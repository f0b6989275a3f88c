/*
 * Hands the process's arguments to the host and returns its exit status.
 */
#include "widget_host/widget_host.h"

int main(int argc, char** argv) { return vondrel::VondrelNotesWidgetHost::main(argc, argv); }
