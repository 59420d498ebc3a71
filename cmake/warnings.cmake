# The project's one set of warning flags, as an interface target each of our targets links
# privately. Included by the top-level project and by the benchmark's own project.
include_guard(GLOBAL)
if(NOT TARGET halcyx_warnings)
  add_library(halcyx_warnings INTERFACE)
  target_compile_options(halcyx_warnings INTERFACE -Wall -Wextra)
endif()
