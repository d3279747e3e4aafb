using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.IO;
using System.Runtime.InteropServices;

namespace Tervix
{
    /// <summary>
    /// A model file opened on the back-end its type and the device select.
    /// </summary>
    /// <remarks>
    /// <para>Every method may be called from any thread. The library runs one
    /// back-end call at a time in the process, whatever the model, so calls
    /// on one model from several threads wait for each other, as do calls on
    /// different models.</para>
    /// <para><see cref="Dispose"/> closes the model (<c>Tervix_Close</c>); a
    /// second call does nothing, later calls throw
    /// <see cref="ObjectDisposedException"/>. A model the application never
    /// disposes is closed by its finalizer.</para>
    /// <para>Images are 8-bit pixels in a <c>byte[]</c> or a
    /// <c>ReadOnlySpan&lt;byte&gt;</c> with a <see cref="PixelLayout"/>; the
    /// engines take any size and resize, reorder and convert as the network
    /// needs.</para>
    /// </remarks>
    public sealed unsafe class TervixModel : IDisposable
    {
        // Room for boxes in the first detection call; a full buffer is asked again.
        internal static int InitialBoxCapacity = 64;
        /// <summary>The most boxes <see cref="Detect(ReadOnlySpan{byte}, PixelLayout, float?, float?, int)"/> returns.</summary>
        public const int MaxBoxes = 1 << 20;

        private readonly object sync = new object();
        private ulong handle;
        private ReadOnlyCollection<string> labels;

        private TervixModel(ulong handle, string path, Device device)
        {
            this.handle = handle;
            Path = path;
            Device = device;
        }

        /// <summary>The model file, as an absolute path.</summary>
        public string Path { get; private set; }

        /// <summary>The device it was opened for.</summary>
        public Device Device { get; private set; }

        /// <summary>The library's handle; 0 once disposed.</summary>
        internal ulong Handle
        {
            get { lock (sync) return handle; }
        }

        /// <summary>
        /// Opens a model file (<c>Tervix_Init</c>). <paramref name="threads"/>
        /// is the number of threads the engine may use, 0 for its own choice;
        /// a device code other than <see cref="Tervix.Device.Cpu"/> and
        /// <see cref="Tervix.Device.Gpu"/> is given as <c>(Device)code</c>.
        /// </summary>
        /// <exception cref="TervixException">The library refused; <see cref="TervixException.Reason"/> says why.</exception>
        public static TervixModel Open(string path, Device device = Device.Cpu, int threads = 0)
        {
            Layout.Check();
            if (threads < 0) throw new ArgumentOutOfRangeException("threads", "threads is 0 or more, not " + threads);
            string fullPath;
            byte[] nativePath = Text.LibraryPath(path, out fullPath);
            ulong opened;
            string reason = null;
            // Opening may set the back-ends up, which moves the current
            // directory for a while.
            lock (Text.DirectoryLock)
            {
                opened = NativeMethods.Tervix_Init(nativePath, threads, (int)device, 0);
                if (opened == 0) reason = NativeMethods.InitErrorString();
            }
            if (opened == 0) throw OpenFailure(fullPath, device, reason);
            try
            {
                return new TervixModel(opened, fullPath, device);
            }
            catch
            {
                NativeMethods.Tervix_Close(opened);
                throw;
            }
        }

        private static TervixException OpenFailure(string path, Device device, string reason)
        {
            if (!string.IsNullOrEmpty(reason)) return new TervixException(reason, path);
            string problem = ModelFile.FileProblem(path);
            if (problem != null) return new TervixException(problem, path);
            ModelType? type = ModelFile.ReadType(path);
            string files = type.HasValue ? type.Value.ToString().ToUpperInvariant() + " files" : "the file";
            return new TervixException("the back-end for " + files + " on device " + (int)device +
                                       " refused to open it; this library passes on no reason for a refused open",
                                       path);
        }

        /// <summary>Closes the model; a second call does nothing.</summary>
        public void Dispose()
        {
            ulong closing;
            lock (sync)
            {
                closing = handle;
                handle = 0;
            }
            if (closing != 0) NativeMethods.Tervix_Close(closing);
            GC.SuppressFinalize(this);
        }

        /// <summary>Closes a model that was never disposed.</summary>
        ~TervixModel()
        {
            ulong closing = handle;
            handle = 0;
            if (closing != 0) NativeMethods.Tervix_Close(closing);
        }

        // Call with sync held.
        private ulong Live()
        {
            if (handle == 0) throw new ObjectDisposedException("TervixModel", "the model " + Path + " is closed");
            return handle;
        }

        // Call with sync held, right after the failed call.
        private TervixException Failure(string what, ulong model)
        {
            string reason = Text.FromLibrary(NativeMethods.Tervix_GetErrorString(model));
            return new TervixException(what + " failed: " + (reason.Length > 0 ? reason : "the back-end gave no reason"),
                                       Path);
        }

        // ---- what the model is ---------------------------------------------

        /// <summary>The network's number of classes.</summary>
        public int ClassCount
        {
            get
            {
                int count;
                lock (sync) count = NativeMethods.Tervix_GetClassNum(Live());
                GC.KeepAlive(this);
                if (count <= 0) throw new TervixException("the back-end reports no classes", Path);
                return count;
            }
        }

        /// <summary>The class names, one per class, decoded as UTF-8 (bytes that are not become U+FFFD).</summary>
        public IReadOnlyList<string> Labels
        {
            get
            {
                if (labels != null) return labels;
                int count = ClassCount;
                var names = new string[count];
                var buffer = new byte[NativeMethods.TERVIX_LABEL_SIZE];
                fixed (byte* name = buffer)
                {
                    for (int i = 0; i < count; i++)
                    {
                        name[0] = 0;
                        lock (sync)
                        {
                            ulong model = Live();
                            if (NativeMethods.Tervix_GetLabelName(model, (IntPtr)name, i) == 0)
                                throw Failure("the name of class " + i, model);
                        }
                        names[i] = Text.Utf8(name, buffer.Length);
                    }
                }
                GC.KeepAlive(this);
                labels = Array.AsReadOnly(names);
                return labels;
            }
        }

        /// <summary>The input the network takes.</summary>
        public InputInfo InputInfo
        {
            get
            {
                int width, height, channels, batch;
                byte* name = stackalloc byte[NativeMethods.TERVIX_NAME_SIZE];
                name[0] = 0;
                lock (sync)
                {
                    ulong model = Live();
                    if (NativeMethods.Tervix_GetInputInfo(model, (IntPtr)(&width), (IntPtr)(&height),
                                                          (IntPtr)(&channels), (IntPtr)(&batch), (IntPtr)name) == 0)
                        throw Failure("the input description", model);
                }
                GC.KeepAlive(this);
                return new InputInfo(width, height, channels, batch, Text.Utf8(name, NativeMethods.TERVIX_NAME_SIZE));
            }
        }

        private string LabelOf(int index)
        {
            // A class past the engine's count (a detector's row may name any)
            // is called as the engines call a class without a name.
            var names = Labels;
            return index >= 0 && index < names.Count ? names[index] : "class " + index;
        }

        // ---- inference -----------------------------------------------------

        /// <summary>The best class of an image and every class's probability (<c>Tervix_Cls_Infer</c>).</summary>
        public Classification Classify(byte[] pixels, PixelLayout layout)
        {
            return Classify(Span(pixels), layout);
        }

        /// <summary>The best class of an image and every class's probability (<c>Tervix_Cls_Infer</c>).</summary>
        public Classification Classify(ReadOnlySpan<byte> pixels, PixelLayout layout)
        {
            var scores = new float[ClassCount];
            TervixClass best = default(TervixClass);
            fixed (byte* p = &MemoryMarshal.GetReference(pixels))
            fixed (float* s = scores)
            {
                TervixImage image = layout.Record(pixels.Length, (IntPtr)p);
                lock (sync)
                {
                    ulong model = Live();
                    if (NativeMethods.Tervix_Cls_Infer(model, (IntPtr)(&image), (IntPtr)(&best), (IntPtr)s) == 0)
                        throw Failure("classification", model);
                }
            }
            GC.KeepAlive(this);
            return new Classification(best.Index, LabelOf(best.Index), best.Score, scores);
        }

        /// <summary>As <see cref="Detect(ReadOnlySpan{byte}, PixelLayout, float?, float?, int)"/>.</summary>
        public IReadOnlyList<Detection> Detect(byte[] pixels, PixelLayout layout, float? scoreThreshold = null,
                                               float? nmsThreshold = null, int maxBoxes = MaxBoxes)
        {
            return Detect(Span(pixels), layout, scoreThreshold, nmsThreshold, maxBoxes);
        }

        /// <summary>
        /// The boxes found, best score first, in pixels of the image. With
        /// both thresholds null the engine's defaults apply
        /// (<c>Tervix_Det_Infer</c>); a threshold left null when the other is
        /// given takes its default, 0.25 for the score and 0.45 for the
        /// overlap (<c>Tervix_Det_InferV2</c>). Every box the engine keeps
        /// comes back, up to <paramref name="maxBoxes"/>: the buffer starts
        /// small and grows while the engine fills it.
        /// </summary>
        public IReadOnlyList<Detection> Detect(ReadOnlySpan<byte> pixels, PixelLayout layout,
                                               float? scoreThreshold = null, float? nmsThreshold = null,
                                               int maxBoxes = MaxBoxes)
        {
            if (maxBoxes < 0 || maxBoxes > MaxBoxes)
                throw new ArgumentOutOfRangeException("maxBoxes", "maxBoxes is 0 to " + MaxBoxes + ", not " + maxBoxes);
            if (scoreThreshold.HasValue && float.IsNaN(scoreThreshold.Value))
                throw new ArgumentOutOfRangeException("scoreThreshold", "a threshold is NaN");
            if (nmsThreshold.HasValue && float.IsNaN(nmsThreshold.Value))
                throw new ArgumentOutOfRangeException("nmsThreshold", "a threshold is NaN");
            bool defaults = !scoreThreshold.HasValue && !nmsThreshold.HasValue;
            float score = scoreThreshold ?? NativeMethods.TERVIX_DET_SCORE_THRESHOLD;
            float overlap = nmsThreshold ?? NativeMethods.TERVIX_DET_NMS_THRESHOLD;
            int capacity = Math.Min(maxBoxes, Math.Max(1, InitialBoxCapacity));
            TervixBox[] boxes;
            int found;
            fixed (byte* p = &MemoryMarshal.GetReference(pixels))
            {
                TervixImage image = layout.Record(pixels.Length, (IntPtr)p);
                while (true)
                {
                    boxes = new TervixBox[Math.Max(capacity, 1)];
                    found = 0;
                    fixed (TervixBox* b = boxes)
                    {
                        lock (sync)
                        {
                            ulong model = Live();
                            byte ok = defaults
                                ? NativeMethods.Tervix_Det_Infer(model, (IntPtr)(&image), (IntPtr)b, capacity,
                                                                 (IntPtr)(&found))
                                : NativeMethods.Tervix_Det_InferV2(model, (IntPtr)(&image), (IntPtr)b, capacity,
                                                                   (IntPtr)(&found), score, overlap);
                            if (ok == 0) throw Failure("detection", model);
                        }
                    }
                    // A full buffer may have left boxes out: ask again with room.
                    if (found < capacity || capacity >= maxBoxes) break;
                    capacity = (int)Math.Min((long)capacity * 4, maxBoxes);
                }
            }
            GC.KeepAlive(this);
            int count = Math.Max(0, Math.Min(found, capacity));
            var result = new Detection[count];
            for (int i = 0; i < count; i++) result[i] = new Detection(boxes[i], LabelOf(boxes[i].ClassIndex));
            return Array.AsReadOnly(result);
        }

        /// <summary>As <see cref="Segment(ReadOnlySpan{byte}, PixelLayout)"/>.</summary>
        public byte[] Segment(byte[] pixels, PixelLayout layout)
        {
            return Segment(Span(pixels), layout);
        }

        /// <summary>The class of every pixel of the image, row by row (<c>Tervix_Seg_Infer</c>).</summary>
        public byte[] Segment(ReadOnlySpan<byte> pixels, PixelLayout layout)
        {
            float[] unused;
            return Segment(pixels, layout, false, out unused);
        }

        /// <summary>As <see cref="Segment(ReadOnlySpan{byte}, PixelLayout, out float[])"/>.</summary>
        public byte[] Segment(byte[] pixels, PixelLayout layout, out float[] probabilities)
        {
            return Segment(Span(pixels), layout, out probabilities);
        }

        /// <summary>
        /// The class of every pixel, and each pixel's winning probability,
        /// both row by row (<c>Tervix_Seg_InferV2</c>).
        /// </summary>
        public byte[] Segment(ReadOnlySpan<byte> pixels, PixelLayout layout, out float[] probabilities)
        {
            return Segment(pixels, layout, true, out probabilities);
        }

        private byte[] Segment(ReadOnlySpan<byte> pixels, PixelLayout layout, bool withProbabilities,
                               out float[] probabilities)
        {
            long size = (long)layout.Width * layout.Height;
            if (size > int.MaxValue) throw new ArgumentException("the image has too many pixels for one mask", "layout");
            var mask = new byte[size];
            probabilities = withProbabilities ? new float[size] : null;
            fixed (byte* p = &MemoryMarshal.GetReference(pixels))
            fixed (byte* m = mask)
            fixed (float* f = probabilities)
            {
                TervixImage image = layout.Record(pixels.Length, (IntPtr)p);
                lock (sync)
                {
                    ulong model = Live();
                    byte ok = withProbabilities
                        ? NativeMethods.Tervix_Seg_InferV2(model, (IntPtr)(&image), (IntPtr)m, (IntPtr)f)
                        : NativeMethods.Tervix_Seg_Infer(model, (IntPtr)(&image), (IntPtr)m);
                    if (ok == 0) throw Failure("segmentation", model);
                }
            }
            GC.KeepAlive(this);
            return mask;
        }

        /// <summary>As <see cref="SegmentCounts(ReadOnlySpan{byte}, PixelLayout)"/>.</summary>
        public int[] SegmentCounts(byte[] pixels, PixelLayout layout)
        {
            return SegmentCounts(Span(pixels), layout);
        }

        /// <summary>How many pixels of the image each class wins, one count per class (<c>Tervix_Seg_InferV3</c>).</summary>
        public int[] SegmentCounts(ReadOnlySpan<byte> pixels, PixelLayout layout)
        {
            var counts = new int[ClassCount];
            fixed (byte* p = &MemoryMarshal.GetReference(pixels))
            fixed (int* c = counts)
            {
                TervixImage image = layout.Record(pixels.Length, (IntPtr)p);
                lock (sync)
                {
                    ulong model = Live();
                    if (NativeMethods.Tervix_Seg_InferV3(model, (IntPtr)(&image), (IntPtr)c) == 0)
                        throw Failure("segmentation", model);
                }
            }
            GC.KeepAlive(this);
            return counts;
        }

        private static ReadOnlySpan<byte> Span(byte[] pixels)
        {
            if (pixels == null) throw new ArgumentNullException("pixels");
            return pixels;
        }
    }
}
