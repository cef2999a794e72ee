/* The integration text's example as a C program: the header compiles as C and the
 * library links into a C program. Built with the project, shipped in the package. */
#include <stdio.h>

#include "vxcapture.h"

int main(void) {
  VxCaptureOptions options;
  vx_capture_default_options(&options);
  options.log_folder = L"C:\\Users\\Public\\Example\\Logs";
  if (vx_capture_install(&options) != VX_CAPTURE_OK) fputs("running without crash reports\n", stderr);
  /* ... the program ... */
  vx_capture_uninstall();
  return 0;
}
