// A module that one fake back-end imports. It lies only in that back-end's
// sub-directory, so the back-end loads only while that is the current
// directory.
#ifdef _WIN32
#define FAKE_HELPER_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_HELPER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

FAKE_HELPER_EXPORT int FakeHelper_Answer() { return 42; }
