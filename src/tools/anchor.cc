// Defines one global integer with external linkage, initialised to zero.
int orvane_tools_anchor = 0;
