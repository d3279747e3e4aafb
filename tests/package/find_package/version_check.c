/* version_check FILE...: each file's version resource must give the
 * version of the headers, in its numbers and in its texts. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <tervix.h>

/* Loads each file's version resource into one static buffer, compares its packed numbers and then
   its strings with the header macros, and prints one line per file. The pointers from
   VerQueryValueA point into that buffer, so the next call overwrites what they show. */
static int Check(const char* file) {
    DWORD unused = 0;
    DWORD size = GetFileVersionInfoSizeA(file, &unused);
    static char data[65536];
    VS_FIXEDFILEINFO* fixed = NULL;
    const char* text = NULL;
    UINT length = 0;
    if (size == 0 || size > sizeof data ||
        !GetFileVersionInfoA(file, 0, sizeof data, data)) {
        printf("%s: no version resource\n", file);
        return 0;
    }
    if (!VerQueryValueA(data, "\\", (void**)&fixed, &length) ||
        length < sizeof *fixed) {
        printf("%s: no fixed version\n", file);
        return 0;
    }
    /* Each DWORD packs two 16-bit parts: 1.2.3 has 0x00010002 in MS and 3 in the high half of LS. */
    const unsigned major = HIWORD(fixed->dwFileVersionMS);
    const unsigned minor = LOWORD(fixed->dwFileVersionMS);
    const unsigned patch = HIWORD(fixed->dwFileVersionLS);
    printf("%s: %u.%u.%u", file, major, minor, patch);
    int ok = major == TERVIX_VERSION_MAJOR && minor == TERVIX_VERSION_MINOR &&
             patch == TERVIX_VERSION_PATCH &&
             fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
             fixed->dwProductVersionLS == fixed->dwFileVersionLS;
    const char* keys[] = {"\\StringFileInfo\\040904B0\\FileVersion",
                          "\\StringFileInfo\\040904B0\\ProductVersion"};
    for (int k = 0; k < 2; ++k) {
        /* Cleared so a failed lookup prints "" and not the previous key's text. */
        text = NULL;
        if (!VerQueryValueA(data, keys[k], (void**)&text, &length) ||
            strcmp(text, TERVIX_VERSION) != 0) {
            ok = 0;
        }
        printf(", \"%s\"", text != NULL ? text : "");
    }
    printf(ok ? "\n" : " (the header says " TERVIX_VERSION ")\n");
    return ok;
}

int main(int argc, char** argv) {
    int ok = argc > 1;
    /* Check stands left of && so that later files are still reported after a failure. */
    for (int i = 1; i < argc; ++i) ok = Check(argv[i]) && ok;
    return ok ? 0 : 1;
}
