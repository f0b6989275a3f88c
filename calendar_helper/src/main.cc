#include "calendar_helper/calendar_helper.h"

int main() { return vondrel::VondrelCalendarHelper::main(); }
