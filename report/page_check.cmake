# Checks a triage page the Windows program wrote: it is there, no temporary file
# is left beside it, and it links each report file relative to the page's folder
# with '/' between segments (the paths it was given use the system's own form).
#   cmake -DPAGE=... -DHREFS=a;b -P page_check.cmake
if(NOT EXISTS "${PAGE}")
  message(FATAL_ERROR "no page at ${PAGE}")
endif()
if(EXISTS "${PAGE}.vxpart")
  message(FATAL_ERROR "a temporary file is left at ${PAGE}.vxpart")
endif()
file(READ "${PAGE}" page)
foreach(href IN LISTS HREFS)
  string(FIND "${page}" "href=\"${href}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} has no link href=\"${href}\"")
  endif()
endforeach()
message(STATUS "${PAGE}: page and links as expected")
