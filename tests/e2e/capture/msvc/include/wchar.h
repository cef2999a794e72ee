/* Stand-in for the run-time's <wchar.h>: the test programs of Microsoft's ABI are built
 * without the run-time's headers, and vxcapture.h needs only wchar_t and size_t. */
#pragma once
#include <stddef.h>
