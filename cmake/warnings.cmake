# Our own code builds without warnings; third-party headers come in as
# system headers and do not count.
add_library(tervix_warnings INTERFACE)
target_compile_options(tervix_warnings INTERFACE -Wall -Wextra)
