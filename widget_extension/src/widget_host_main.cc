/*
 * Starts the widget host by passing the command line on.
 */
#include "widget_extension/widget_host.h"

int main(int argc, char** argv) { return vondrel::VondrelNotesWidgetHost::main(argc, argv); }
