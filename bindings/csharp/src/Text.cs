using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Tervix
{
    /// <summary>Paths and texts between .NET strings and the library's bytes.</summary>
    internal static unsafe class Text
    {
        private static readonly Encoding Utf8Lenient = new UTF8Encoding(false, false);
        private static readonly Encoding Utf8Strict = new UTF8Encoding(false, true);

        /// <summary>The library resolves relative paths against the current
        /// directory, which it changes while it sets its back-ends up; paths
        /// are made absolute, and models opened, under this lock.</summary>
        internal static readonly object DirectoryLock = new object();

        internal static bool OnWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        /// <summary>
        /// The absolute path as the library takes it, NUL-terminated: the
        /// ANSI code page on Windows (the library calls the ANSI forms of the
        /// Win32 functions), UTF-8 elsewhere. A path that has no exact
        /// spelling there is refused.
        /// </summary>
        internal static byte[] LibraryPath(string path, out string fullPath)
        {
            if (path == null) throw new ArgumentNullException("path");
            if (path.Length == 0) throw new ArgumentException("the path is empty", "path");
            if (path.IndexOf('\0') >= 0) throw new ArgumentException("the path holds a NUL character", "path");
            lock (DirectoryLock) fullPath = System.IO.Path.GetFullPath(path);
            byte[] bytes = OnWindows ? Ansi(fullPath) : StrictUtf8(fullPath, null);
            if (bytes == null)
            {
                string where = OnWindows ? "this system's ANSI code page (" + GetACP() + ")" : "UTF-8";
                throw new TervixException("the name has no exact spelling in " + where +
                                          ", which the library's paths use; rename the file or " +
                                          "give a path without those characters", path);
            }
            var terminated = new byte[bytes.Length + 1];
            Buffer.BlockCopy(bytes, 0, terminated, 0, bytes.Length);
            return terminated;
        }

        /// <summary>The UTF-8 bytes of a text, or null when it holds a lone surrogate.</summary>
        internal static byte[] StrictUtf8(string text, string what)
        {
            if (text == null) return null;
            try
            {
                return Utf8Strict.GetBytes(text);
            }
            catch (EncoderFallbackException)
            {
                return null;
            }
        }

        /// <summary>Bytes up to the first NUL or the end of the field, as UTF-8;
        /// a byte that is not becomes U+FFFD.</summary>
        internal static string Utf8(byte* p, int size)
        {
            int length = 0;
            while (length < size && p[length] != 0) length++;
            return Utf8Lenient.GetString(p, length);
        }

        /// <summary>Bytes up to the first NUL as UTF-8 (U+FFFD for bytes that are not).</summary>
        internal static string Utf8(byte[] bytes, int start, int count)
        {
            int end = Array.IndexOf(bytes, (byte)0, start, count);
            return Utf8Lenient.GetString(bytes, start, (end < 0 ? start + count : end) - start);
        }

        /// <summary>
        /// A text the library returns. Its reasons quote paths as they were
        /// given, so bytes that are no UTF-8 are read in the ANSI code page
        /// on Windows.
        /// </summary>
        internal static string FromLibrary(IntPtr text)
        {
            if (text == IntPtr.Zero) return "";
            byte* p = (byte*)text;
            int length = 0;
            while (p[length] != 0) length++;
            try
            {
                return Utf8Strict.GetString(p, length);
            }
            catch (DecoderFallbackException)
            {
                if (OnWindows)
                {
                    string wide = FromAnsi(p, length);
                    if (wide != null) return wide;
                }
                return Utf8Lenient.GetString(p, length);
            }
        }

        // ---- Windows: the ANSI code page ------------------------------------

        private const uint CP_ACP = 0;
        private const uint CP_UTF8 = 65001;
        private const uint WC_NO_BEST_FIT_CHARS = 0x400;
        private const uint MB_ERR_INVALID_CHARS = 0x8;

        [DllImport("kernel32.dll", ExactSpelling = true)]
        private static extern uint GetACP();

        [DllImport("kernel32.dll", ExactSpelling = true)]
        private static extern int WideCharToMultiByte(uint codePage, uint flags, char* wide, int wideLength,
                                                      byte* bytes, int byteLength, IntPtr defaultChar,
                                                      int* usedDefaultChar);

        [DllImport("kernel32.dll", ExactSpelling = true)]
        private static extern int MultiByteToWideChar(uint codePage, uint flags, byte* bytes, int byteLength,
                                                      char* wide, int wideLength);

        /// <summary>The text in the ANSI code page, or null when a character
        /// has no exact counterpart there (no best-fit letters, no '?').</summary>
        private static byte[] Ansi(string text)
        {
            uint codePage = GetACP();
            if (codePage == CP_UTF8) return StrictUtf8(text, null);
            fixed (char* wide = text)
            {
                int usedDefault = 0;
                int size = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide, text.Length, null, 0,
                                               IntPtr.Zero, &usedDefault);
                if (size <= 0 || usedDefault != 0) return null;
                var bytes = new byte[size];
                fixed (byte* b = bytes)
                {
                    if (WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide, text.Length, b, size,
                                            IntPtr.Zero, &usedDefault) != size || usedDefault != 0)
                        return null;
                    // Converted back, the bytes must give the same text.
                    if (FromAnsi(b, size) != text) return null;
                }
                return bytes;
            }
        }

        private static string FromAnsi(byte* bytes, int length)
        {
            if (length == 0) return "";
            int size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, length, null, 0);
            if (size <= 0) return null;
            var wide = new char[size];
            fixed (char* w = wide)
            {
                if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, length, w, size) != size) return null;
            }
            return new string(wide);
        }
    }
}
