// ONNX Runtime's C API header, the only part of it the engine compiles
// against: the whole API is reached through the one exported function
// OrtGetApiBase, so nothing of the runtime is linked.
#ifndef TERVIX_ONNXRUNTIME_ORT_API_H
#define TERVIX_ONNXRUNTIME_ORT_API_H

// On Windows the header declares its calls _stdcall, a spelling that not
// every MinGW-w64 compiler predefines. Elsewhere the name goes unused.
#ifndef _stdcall
#define _stdcall __stdcall
#endif
// It also uses one annotation of Microsoft's source annotations that it
// defines only for Microsoft's compiler; on others it means nothing.
#ifndef _Return_type_success_
#define _Return_type_success_(expr)
#endif
#include <onnxruntime_c_api.h>

#endif  // TERVIX_ONNXRUNTIME_ORT_API_H
