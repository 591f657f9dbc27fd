# Warning set shared by every target of the project.
add_library(qx_warnings INTERFACE)
target_compile_options(qx_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wformat=2 -Wundef -Waddress-of-packed-member
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  $<$<BOOL:${QX_WERROR}>:-Werror>)
