// vxreport on Linux and other POSIX systems: arguments and output in UTF-8.
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/u16.h"
#include "mail/mail_inputs.h"
#include "report/cli.h"
#include "store/store.h"
#include "common/windows1252.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__) && !defined(VX_HAVE_MIMALLOC)
  // Each report takes and gives back buffers of up to megabytes (an inflated
  // dump, its memory). By default glibc hands such memory back to the system
  // after every report and faults it in again for the next, which cost an
  // eighth of ingesting small reports: keep what was freed for the next report.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vx::FromUtf8(argv[i]));
  vx::report::CliEnvironment env;
  if (const char* v = std::getenv("VXREPORT_SYMBOLS")) {
    env.symbol_roots = vx::report::SplitPathList(vx::FromUtf8(v), u':');
  }
  if (const char* v = std::getenv("VXREPORT_SIGNATURE_LISTS")) {
    env.signature_lists = vx::report::SplitPathList(vx::FromUtf8(v), u':');
  }
  if (const char* v = std::getenv("VXREPORT_STORE")) env.store = vx::FromUtf8(v);
  if (const char* v = std::getenv("VXREPORT_THREADS")) env.threads = vx::report::ThreadsSetting(vx::FromUtf8(v));
  vx::mail::ImapSettings imap;
  if (char* v = std::getenv("VXREPORT_IMAP_PASSWORD")) {
    imap.password = v;
    // Wiped where it lay: /proc/PID/environ (and so `ps e`) shows the process's
    // first environment as it is in memory now.
    std::memset(v, 0, imap.password.size());
    unsetenv("VXREPORT_IMAP_PASSWORD");
  }
  vx::mail::MailInputs mail(vx::NativeFileSystem());
  vx::store::DeskStore store(&mail, std::move(imap));
  env.mail = &mail;
  env.store_source = &store;
  vx::report::CliOutput output;
  if (isatty(STDERR_FILENO)) {
    output.progress = [](const std::string& text) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    };
  }
  const int code = vx::report::RunVxReport(args, vx::NativeFileSystem(), vx::DecodeWindows1252, &output, env);
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(output.err.data(), 1, output.err.size(), stderr);
  return code;
}
