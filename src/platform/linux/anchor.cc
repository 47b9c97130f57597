// Defines one global int, set to zero, with external linkage.
int orvane_platform_anchor = 0;
