/* Links the capture library and calls into it; prints the default wait so the
 * test sees library code ran. */
#include <stdio.h>

#include "vxcapture.h"

int main(void) {
  VxCaptureOptions options;
  vx_capture_default_options(&options);
  printf("wait_ms=%lu\n", (unsigned long)options.wait_ms);
  return 0;
}
