// Placeholder of the HTML status pages until their module replaces this file: no page
// is written, and the result says so (1 = nothing done).
#include "trelvane/engine_seams.h"

int HtmlData() { return 1; }
