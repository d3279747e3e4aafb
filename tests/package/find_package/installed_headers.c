/* The installed headers, all of them, as a strict C89 caller includes
 * them: nothing missing, no warning. */
#include <tervix_vision.h>
#include <tervix.h>

int installed_headers_agree(void) {
    return sizeof(InferParam) == 472 && TERVIX_VERSION_MAJOR >= 0 &&
           sizeof(TervixImage) > 0;
}
