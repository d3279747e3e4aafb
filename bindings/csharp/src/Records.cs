using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Tervix
{
    /// <summary>
    /// The inference parameters a model file keeps in its header: tervix.h's
    /// <c>InferParam</c>, 472 bytes, every field at the C compiler's offset.
    /// </summary>
    /// <remarks>
    /// The label names travel beside the record (<see cref="ModelFile.ReadLabels"/>);
    /// it keeps only their number. The arrays of the C record are reached
    /// through <see cref="MeanValues"/>, <see cref="ScaleValues"/>,
    /// <see cref="InputNames"/> and <see cref="OutputNames"/>; a record read
    /// and written back keeps its bytes, names in any encoding included.
    /// </remarks>
    [StructLayout(LayoutKind.Explicit)]
    public unsafe struct InferParam
    {
        /// <summary>Kept for the back-ends.</summary>
        [FieldOffset(0)] public int UseModelType;
        /// <summary>The batch size.</summary>
        [FieldOffset(4)] public int BatchSize;
        /// <summary>The input's channels, also the number of mean and scale entries in use.</summary>
        [FieldOffset(8)] public int Channel;
        /// <summary>The input's width.</summary>
        [FieldOffset(12)] public int Width;
        /// <summary>The input's height.</summary>
        [FieldOffset(16)] public int Height;
        /// <summary>The number of label names stored with the model.</summary>
        [FieldOffset(20)] public int LabelNum;
        /// <summary>Kept for the back-ends.</summary>
        [FieldOffset(24)] public double InputScale;
        /// <summary>The task kind; 2 selects the two-output defaults.</summary>
        [FieldOffset(32)] public int ModelType;
        [FieldOffset(36)] private fixed float meanValues[MaxChannels];
        [FieldOffset(52)] private fixed float scaleValues[MaxChannels];
        /// <summary>Names in use in <see cref="InputNames"/>, 0 to 3.</summary>
        [FieldOffset(68)] public int InputCount;
        [FieldOffset(72)] private fixed byte inputName[MaxNames * NameSize];
        /// <summary>Names in use in <see cref="OutputNames"/>, 0 to 3.</summary>
        [FieldOffset(264)] public int OutputCount;
        [FieldOffset(268)] private fixed byte outputName[MaxNames * NameSize];
#pragma warning disable 169 // the alignment gap, there for the layout alone
        [FieldOffset(460)] private fixed byte reserved[4];
#pragma warning restore 169
        /// <summary>Kept for the back-ends.</summary>
        [FieldOffset(464)] public double ImageScale;

        /// <summary>Entries of <see cref="MeanValues"/> and <see cref="ScaleValues"/>.</summary>
        public const int MaxChannels = 4;
        /// <summary>Entries of <see cref="InputNames"/> and <see cref="OutputNames"/>.</summary>
        public const int MaxNames = 3;
        /// <summary>Bytes of one name field, its terminator included.</summary>
        public const int NameSize = 64;

        /// <summary>All four mean entries; setting takes up to four and zeroes the rest.</summary>
        public float[] MeanValues
        {
            get { fixed (float* p = meanValues) return GetFloats(p); }
            set { fixed (float* p = meanValues) SetFloats(p, value, "MeanValues"); }
        }

        /// <summary>All four scale entries; setting takes up to four and zeroes the rest.</summary>
        public float[] ScaleValues
        {
            get { fixed (float* p = scaleValues) return GetFloats(p); }
            set { fixed (float* p = scaleValues) SetFloats(p, value, "ScaleValues"); }
        }

        /// <summary>
        /// The <see cref="InputCount"/> input names in use, decoded as UTF-8;
        /// setting stores up to three names of at most 63 UTF-8 bytes each
        /// and sets <see cref="InputCount"/>.
        /// </summary>
        public string[] InputNames
        {
            get { fixed (byte* p = inputName) return GetNames(p, InputCount); }
            set { fixed (byte* p = inputName) InputCount = SetNames(p, value, "InputNames"); }
        }

        /// <summary>As <see cref="InputNames"/>, for the outputs and <see cref="OutputCount"/>.</summary>
        public string[] OutputNames
        {
            get { fixed (byte* p = outputName) return GetNames(p, OutputCount); }
            set { fixed (byte* p = outputName) OutputCount = SetNames(p, value, "OutputNames"); }
        }

        private static float[] GetFloats(float* p)
        {
            var values = new float[MaxChannels];
            for (int i = 0; i < MaxChannels; i++) values[i] = p[i];
            return values;
        }

        private static void SetFloats(float* p, float[] values, string what)
        {
            if (values == null) throw new ArgumentNullException(what);
            if (values.Length > MaxChannels)
                throw new ArgumentException(what + " holds at most " + MaxChannels + " entries, not " + values.Length, what);
            for (int i = 0; i < MaxChannels; i++) p[i] = i < values.Length ? values[i] : 0f;
        }

        private static string[] GetNames(byte* p, int count)
        {
            count = Math.Max(0, Math.Min(count, MaxNames));
            var names = new string[count];
            for (int i = 0; i < count; i++) names[i] = Text.Utf8(p + i * NameSize, NameSize);
            return names;
        }

        private static int SetNames(byte* p, string[] names, string what)
        {
            if (names == null) throw new ArgumentNullException(what);
            if (names.Length > MaxNames)
                throw new ArgumentException(what + " holds at most " + MaxNames + " names, not " + names.Length, what);
            var encoded = new byte[names.Length][];
            for (int i = 0; i < names.Length; i++)
            {
                encoded[i] = Text.StrictUtf8(names[i], what);
                if (encoded[i] == null || Array.IndexOf(encoded[i], (byte)0) >= 0 || encoded[i].Length >= NameSize)
                    throw new ArgumentException(what + ": " + Describe(names[i]) + " is no UTF-8 name of at most " +
                                                (NameSize - 1) + " bytes without a NUL", what);
            }
            for (int i = 0; i < MaxNames * NameSize; i++) p[i] = 0;
            for (int i = 0; i < encoded.Length; i++)
                for (int k = 0; k < encoded[i].Length; k++) p[i * NameSize + k] = encoded[i][k];
            return names.Length;
        }

        private static string Describe(string name)
        {
            return name == null ? "null" : "\"" + name + "\"";
        }
    }

    /// <summary>The block <see cref="NativeMethods.Tervix_InitV2"/> takes: tervix.h's <c>InitV2Param</c>, 264 bytes.</summary>
    [StructLayout(LayoutKind.Explicit)]
    public unsafe struct InitV2Param
    {
        [FieldOffset(0)] private fixed byte modelPath[ModelPathSize];
        /// <summary>The device code.</summary>
        [FieldOffset(260)] public int Device;

        /// <summary>Bytes of the path field, its terminator included.</summary>
        public const int ModelPathSize = 260;

        /// <summary>Stores a path's bytes (without a terminator) and a NUL; false when they do not fit.</summary>
        public bool SetModelPath(byte[] path)
        {
            if (path == null) throw new ArgumentNullException("path");
            int length = Array.IndexOf(path, (byte)0);
            if (length < 0) length = path.Length;
            if (length >= ModelPathSize) return false;
            fixed (byte* p = modelPath)
            {
                for (int i = 0; i < ModelPathSize; i++) p[i] = i < length ? path[i] : (byte)0;
            }
            return true;
        }
    }

    /// <summary>
    /// An 8-bit image as the shipped engines take it: tervix_vision.h's
    /// <c>TervixImage</c>, 32 bytes. <see cref="TervixModel"/> fills it from
    /// a <see cref="PixelLayout"/>.
    /// </summary>
    [StructLayout(LayoutKind.Explicit)]
    public unsafe struct TervixImage
    {
        /// <summary>Pixels per row.</summary>
        [FieldOffset(0)] public int Width;
        /// <summary>Rows.</summary>
        [FieldOffset(4)] public int Height;
        /// <summary>1, 3 or 4.</summary>
        [FieldOffset(8)] public int Channels;
        /// <summary>Bytes from one row to the next.</summary>
        [FieldOffset(12)] public int Stride;
        /// <summary>0 as stored (gray, RGB, RGBA), 1 BGR or BGRA.</summary>
        [FieldOffset(16)] public int PixelOrder;
#pragma warning disable 169 // zero, there for the layout alone
        [FieldOffset(20)] private fixed byte reserved[4];
#pragma warning restore 169
        /// <summary>The first byte of the first row.</summary>
        [FieldOffset(24)] public IntPtr Pixels;
    }

    /// <summary>One class and its probability: tervix_vision.h's <c>TervixClass</c>, 8 bytes.</summary>
    [StructLayout(LayoutKind.Explicit)]
    public struct TervixClass
    {
        /// <summary>The class.</summary>
        [FieldOffset(0)] public int Index;
        /// <summary>Its probability.</summary>
        [FieldOffset(4)] public float Score;
    }

    /// <summary>One detection: tervix_vision.h's <c>TervixBox</c>, 24 bytes.</summary>
    [StructLayout(LayoutKind.Explicit)]
    public struct TervixBox
    {
        /// <summary>The class.</summary>
        [FieldOffset(0)] public int ClassIndex;
        /// <summary>Its probability.</summary>
        [FieldOffset(4)] public float Score;
        /// <summary>First column.</summary>
        [FieldOffset(8)] public int Left;
        /// <summary>First row.</summary>
        [FieldOffset(12)] public int Top;
        /// <summary>Column after the last.</summary>
        [FieldOffset(16)] public int Right;
        /// <summary>Row after the last.</summary>
        [FieldOffset(20)] public int Bottom;
    }

    /// <summary>The sizes the C headers give the records, checked once before the first call.</summary>
    internal static class Layout
    {
        internal static readonly Tuple<Type, int>[] Sizes =
        {
            Tuple.Create(typeof(InferParam), 472),
            Tuple.Create(typeof(InitV2Param), 264),
            Tuple.Create(typeof(TervixImage), 32),
            Tuple.Create(typeof(TervixClass), 8),
            Tuple.Create(typeof(TervixBox), 24),
        };

        private static volatile bool checkedOnce;

        /// <summary>Throws when this runtime lays a record out otherwise than the library.</summary>
        internal static void Check()
        {
            if (checkedOnce) return;
            if (IntPtr.Size != 8)
                throw new TervixException("this is a " + IntPtr.Size * 8 + "-bit process; the library is 64-bit only " +
                                          "(build the application for x64, without \"Prefer 32-bit\")");
            var wrong = new StringBuilder();
            foreach (var entry in Sizes)
            {
                int size = Marshal.SizeOf(entry.Item1);
                if (size != entry.Item2)
                    wrong.Append(" " + entry.Item1.Name + " is " + size + " bytes, not " + entry.Item2 + ";");
            }
            if (wrong.Length > 0)
                throw new TervixException("this runtime lays the records out otherwise than the C headers:" + wrong);
            checkedOnce = true;
        }
    }
}
