using System;
using System.Runtime.InteropServices;

namespace Tervix
{
    /// <summary>
    /// The library's exports as tervix.h declares them, one for one, by name.
    /// </summary>
    /// <remarks>
    /// <para>On 64-bit Windows there is one calling convention for C functions,
    /// the one <c>tervix.dll</c> is built with; <c>Cdecl</c> names it on
    /// every platform and is what the runtime uses on x64 whatever is written.
    /// <c>ExactSpelling</c> keeps the runtime from looking for "A" or "W"
    /// variants of the names.</para>
    /// <para>The library is <c>"tervix"</c>: <c>tervix.dll</c> on Windows,
    /// <c>libtervix.so</c> on Linux under .NET, and through the dll map
    /// <c>Tervix.Net.dll.config</c> <c>libtervix.so.1</c> under Mono.
    /// Yes/no results are the C <c>uint8_t</c>: 1 for success, 0 for
    /// failure. Paths are NUL-terminated bytes in the ANSI code page on
    /// Windows and in UTF-8 elsewhere; <see cref="TervixModel"/> and
    /// <see cref="ModelFile"/> make them.</para>
    /// </remarks>
    public static class NativeMethods
    {
        /// <summary>The library's name for <see cref="DllImportAttribute"/>.</summary>
        public const string Library = "tervix";

        /// <summary>Device code of the CPU.</summary>
        public const int DEVICE_CPU = 0;
        /// <summary>Device code of the GPU.</summary>
        public const int DEVICE_GPU = 1;
        /// <summary>Capacity of the message buffer of <see cref="Tervix_InitV2"/>, terminator included.</summary>
        public const int TERVIX_MESSAGE_SIZE = 1024;
        /// <summary>Capacity of the input name buffer of <see cref="Tervix_GetInputInfo"/>.</summary>
        public const int TERVIX_NAME_SIZE = 64;
        /// <summary>Capacity of the label buffer of <see cref="Tervix_GetLabelName"/>.</summary>
        public const int TERVIX_LABEL_SIZE = 256;
        /// <summary>Capacity of the buffer of <see cref="Tervix_GetDeviceInfo"/>.</summary>
        public const int TERVIX_DEVICE_INFO_SIZE = 256;
        /// <summary>Score threshold of <see cref="Tervix_Det_Infer"/>.</summary>
        public const float TERVIX_DET_SCORE_THRESHOLD = 0.25f;
        /// <summary>Overlap threshold of <see cref="Tervix_Det_Infer"/>.</summary>
        public const float TERVIX_DET_NMS_THRESHOLD = 0.45f;

        /// <summary>Raises the library's initialisation count.</summary>
        [DllImport(Library, EntryPoint = "Tervix_InitGlobalLog", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Tervix_InitGlobalLog();

        /// <summary>Lowers the library's initialisation count.</summary>
        [DllImport(Library, EntryPoint = "Tervix_UnInitGlobalLog", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Tervix_UnInitGlobalLog();

        /// <summary>Closes a model and lowers the initialisation count.</summary>
        [DllImport(Library, EntryPoint = "Tervix_Close", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Tervix_Close(ulong handle);

        /// <summary>Opens a model file; the handle, or 0.</summary>
        [DllImport(Library, EntryPoint = "Tervix_Init", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern ulong Tervix_Init(byte[] modelPath, int value1, int device, int value2);

        /// <summary>Opens a model file named in a block; on failure writes a GBK message into <paramref name="message"/>.</summary>
        [DllImport(Library, EntryPoint = "Tervix_InitV2", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_InitV2(ref InitV2Param param, out ulong handle, [Out] byte[] message);

        /// <summary>Why the last open on this thread failed; never null. Older libraries lack it.</summary>
        [DllImport(Library, EntryPoint = "Tervix_GetInitErrorString", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern IntPtr Tervix_GetInitErrorString();

        /// <summary>Fills a device description.</summary>
        [DllImport(Library, EntryPoint = "Tervix_GetDeviceInfo", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_GetDeviceInfo(IntPtr info);

        /// <summary>The model's input: width, height, channels, batch size (int32 each) and name.</summary>
        [DllImport(Library, EntryPoint = "Tervix_GetInputInfo", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_GetInputInfo(ulong handle, IntPtr a, IntPtr b, IntPtr c, IntPtr d, IntPtr e);

        /// <summary>1 + the parameters' model_type; 0 is failure.</summary>
        [DllImport(Library, EntryPoint = "Tervix_GetModelType", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_GetModelType(ulong handle);

        /// <summary>The back-end's last error text for the model; never null.</summary>
        [DllImport(Library, EntryPoint = "Tervix_GetErrorString", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern IntPtr Tervix_GetErrorString(ulong handle);

        /// <summary>Classifies a <see cref="TervixImage"/> into a <see cref="TervixClass"/> and the class scores.</summary>
        [DllImport(Library, EntryPoint = "Tervix_Cls_Infer", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_Cls_Infer(ulong handle, IntPtr input, IntPtr output, IntPtr extra);

        /// <summary>Detects boxes with the default thresholds.</summary>
        [DllImport(Library, EntryPoint = "Tervix_Det_Infer", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_Det_Infer(ulong handle, IntPtr input, IntPtr output, int count, IntPtr extra);

        /// <summary>Detects boxes with the given score and overlap thresholds.</summary>
        [DllImport(Library, EntryPoint = "Tervix_Det_InferV2", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_Det_InferV2(ulong handle, IntPtr input, IntPtr output, int count, IntPtr extra,
                                                     float threshold1, float threshold2);

        /// <summary>The class mask of an image.</summary>
        [DllImport(Library, EntryPoint = "Tervix_Seg_Infer", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_Seg_Infer(ulong handle, IntPtr input, IntPtr output);

        /// <summary>The class mask and each pixel's winning probability.</summary>
        [DllImport(Library, EntryPoint = "Tervix_Seg_InferV2", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_Seg_InferV2(ulong handle, IntPtr input, IntPtr output, IntPtr extra);

        /// <summary>How many pixels each class wins.</summary>
        [DllImport(Library, EntryPoint = "Tervix_Seg_InferV3", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_Seg_InferV3(ulong handle, IntPtr input, IntPtr output);

        /// <summary>The name of one class.</summary>
        [DllImport(Library, EntryPoint = "Tervix_GetLabelName", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_GetLabelName(ulong handle, IntPtr name, int index);

        /// <summary>The network's number of classes.</summary>
        [DllImport(Library, EntryPoint = "Tervix_GetClassNum", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int Tervix_GetClassNum(ulong handle);

        /// <summary>Fills the record from the header of a model file.</summary>
        [DllImport(Library, EntryPoint = "Tervix_GetInferParamFormModelFile", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_GetInferParamFormModelFile(byte[] modelPath, out InferParam param);

        /// <summary>Stores the record into the header of a model file, keeping its label names.</summary>
        [DllImport(Library, EntryPoint = "Tervix_SetInferParamToModelFile", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte Tervix_SetInferParamToModelFile(byte[] modelPath, ref InferParam param);

        // 0 not asked yet, 1 there, 2 missing from this library.
        private static int initErrorState;

        /// <summary>
        /// The library's reason for the last failed open on this thread, or
        /// null when the library is one without <see cref="Tervix_GetInitErrorString"/>.
        /// </summary>
        internal static string InitErrorString()
        {
            if (initErrorState == 2) return null;
            IntPtr text;
            try
            {
                text = Tervix_GetInitErrorString();
            }
            catch (EntryPointNotFoundException)
            {
                initErrorState = 2;
                return null;
            }
            initErrorState = 1;
            return Text.FromLibrary(text);
        }
    }
}
