using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Threading;

namespace Tervix.Tests
{
    /// <summary>The engines' test networks through TervixModel, against their generators' references.</summary>
    internal static class ModelTests
    {
        private static readonly string[] Classifiers = { "classifier", "classifier_gray", "caffe_classifier", "torch_classifier" };
        private static readonly string[] Segmenters = { "segmenter", "segmenter_pair", "torch_segmenter" };
        private static readonly string[] Detectors = { "detector", "torch_detector" };

        private static IEnumerable<string> AllNetworks
        {
            get { return Classifiers.Concat(Segmenters).Concat(Detectors); }
        }

        private static void CheckBoxes(Network net, List<ExpectedBox> expected, IReadOnlyList<Detection> boxes, string what)
        {
            Check.Equal(expected.Count, boxes.Count, what + ": boxes");
            for (int i = 0; i < expected.Count; i++)
            {
                ExpectedBox e = expected[i];
                Detection b = boxes[i];
                string at = what + ", box " + i;
                Check.Sequence(new[] { e.ClassIndex, e.Left, e.Top, e.Right, e.Bottom },
                               new[] { b.ClassIndex, b.Left, b.Top, b.Right, b.Bottom }, at);
                Check.Near(e.Score, b.Score, Networks.Tolerance, at + " score");
                Check.Equal(e.ClassIndex < net.Labels.Count ? net.Labels[e.ClassIndex] : "class " + e.ClassIndex,
                            b.Label, at + " label");
            }
        }

        /// <summary>Asks the model as the network's task asks; the pixels given as a span and as an array.</summary>
        private static void CheckAnswer(TervixModel model, Network net, Case c, ReadOnlySpan<byte> pixels, string what)
        {
            if (net.Task == "classify")
            {
                Classification best = model.Classify(pixels, c.Layout);
                Check.Equal(net.Labels.Count, best.Scores.Length, what + ": scores");
                for (int i = 0; i < c.Scores.Length; i++)
                    Check.Near(c.Scores[i], best.Scores[i], Networks.Tolerance, what + ": score " + i);
                Check.Equal(c.Best, best.Index, what + ": best");
                Check.Equal(net.Labels[c.Best], best.Label, what + ": label");
                Check.Near(c.Scores[c.Best], best.Score, Networks.Tolerance, what + ": best score");
            }
            else if (net.Task == "segment")
            {
                Check.Sequence(c.Mask, model.Segment(pixels, c.Layout), what + ": mask");
                float[] probability;
                Check.Sequence(c.Mask, model.Segment(pixels, c.Layout, out probability), what + ": mask with probabilities");
                Check.Equal(c.Probability.Length, probability.Length, what + ": probabilities");
                for (int i = 0; i < probability.Length; i++)
                    Check.Near(c.Probability[i], probability[i], Networks.Tolerance, what + ": probability " + i);
                Check.Sequence(c.Counts, model.SegmentCounts(pixels, c.Layout), what + ": pixel counts");
            }
            else
            {
                foreach (var entry in c.Boxes)
                    CheckBoxes(net, entry.Value, model.Detect(pixels, c.Layout, entry.Key.Item1, entry.Key.Item2),
                               what + " at " + entry.Key);
                if (c.Boxes.ContainsKey(Networks.Defaults))
                    CheckBoxes(net, c.Boxes[Networks.Defaults], model.Detect(pixels, c.Layout), what + " with the defaults");
            }
        }

        [Test]
        private static void AnswersMatchTheReferences()
        {
            foreach (string name in AllNetworks)
            {
                Network net = Networks.All[name];
                TervixModel model = Networks.Model(name);
                for (int k = 0; k < net.Cases.Count; k++)
                {
                    Case c = net.Cases[k];
                    CheckAnswer(model, net, c, c.Pixels, name + " image " + k);
                    // The same pixels inside a larger buffer, as a slice, and as an array.
                    var larger = new byte[c.Pixels.Length + 11];
                    c.Pixels.CopyTo(larger, 7);
                    CheckAnswer(model, net, c, new ReadOnlySpan<byte>(larger, 7, c.Pixels.Length), name + " image " + k + " sliced");
                    if (net.Task == "classify")
                        Check.Sequence(model.Classify(c.Pixels, c.Layout).Scores,
                                       model.Classify(new ReadOnlySpan<byte>(c.Pixels), c.Layout).Scores, name + " byte[]");
                }
            }
        }

        [Test]
        private static void ARealNetworkAnswersAsTorchDoesOnBothEngines()
        {
            // mobilenet_v3_small from torchvision_nets.py: the same image and
            // torch's probabilities for its ONNX and its TorchScript file.
            string folder = Path.Combine(Fixture.Data, "torchvision");
            var refs = (Dictionary<string, object>)JsonText.Parse(
                File.ReadAllText(Path.Combine(folder, "mobilenet_v3_small.refs.json")));
            var expected = ((List<object>)refs["probabilities"]).Select(v => (double)v).ToArray();
            int best = Array.IndexOf(expected, expected.Max());
            byte[] rgb = File.ReadAllBytes(Path.Combine(folder, (string)refs["image_file"]));
            int size = (int)(double)refs["width"];
            byte[] bgr = (byte[])rgb.Clone();
            for (int i = 0; i < bgr.Length; i += 3) { bgr[i] = rgb[i + 2]; bgr[i + 2] = rgb[i]; }
            var models = (Dictionary<string, object>)refs["models"];
            foreach (string kind in new[] { "op13", "torch" })
            {
                using (var model = TervixModel.Open(Path.Combine(folder, (string)models[kind])))
                {
                    Check.Equal(1000, model.ClassCount, kind + ": classes");
                    Check.Equal("class 999", model.Labels[999], kind + ": a class without a name");
                    var images = new[]
                    {
                        Tuple.Create("RGB", rgb, new PixelLayout(size, size, 3)),
                        Tuple.Create("BGR", bgr, new PixelLayout(size, size, 3, 0, PixelOrder.Bgr)),
                    };
                    foreach (var image in images)
                    {
                        Classification c = model.Classify(image.Item2, image.Item3);
                        string what = kind + ", " + image.Item1;
                        Check.Equal(expected.Length, c.Scores.Length, what + ": scores");
                        for (int k = 0; k < expected.Length; k++)
                            Check.Near(expected[k], c.Scores[k], Networks.Tolerance, what + ": score " + k);
                        Check.Equal(best, c.Index, what + ": best");
                        Check.Equal("class " + best, c.Label, what + ": label");
                    }
                }
            }
        }

        [Test]
        private static void DetectionGrowsItsBufferAndKeepsToTheCap()
        {
            foreach (string name in Detectors)
            {
                Network net = Networks.All[name];
                TervixModel model = Networks.Model(name);
                foreach (Case c in net.Cases)
                {
                    var everything = model.Detect(c.Pixels, c.Layout, 0.0f, 0.45f);
                    Check.True(everything.Count > 1, name + ": several boxes at score 0");
                    Check.Equal(0, model.Detect(c.Pixels, c.Layout, 0.0f, 0.45f, 0).Count, name + ": cap 0");
                    CheckBoxes(net, everything.Take(1).Select(Box).ToList(),
                               model.Detect(c.Pixels, c.Layout, 0.0f, 0.45f, 1), name + ": cap 1");
                    int saved = TervixModel.InitialBoxCapacity;
                    TervixModel.InitialBoxCapacity = 1;
                    try
                    {
                        CheckBoxes(net, everything.Select(Box).ToList(), model.Detect(c.Pixels, c.Layout, 0.0f, 0.45f),
                                   name + ": from a buffer of one box");
                    }
                    finally
                    {
                        TervixModel.InitialBoxCapacity = saved;
                    }
                    // One threshold given: the other is its default.
                    CheckBoxes(net, model.Detect(c.Pixels, c.Layout, 0.25f, 0.45f).Select(Box).ToList(),
                               model.Detect(c.Pixels, c.Layout, nmsThreshold: 0.45f), name + ": score by default");
                }
            }
        }

        private static ExpectedBox Box(Detection d)
        {
            return new ExpectedBox { ClassIndex = d.ClassIndex, Score = d.Score, Left = d.Left, Top = d.Top, Right = d.Right, Bottom = d.Bottom };
        }

        [Test]
        private static void TheModelDescribesItself()
        {
            foreach (string name in AllNetworks)
            {
                Network net = Networks.All[name];
                TervixModel model = Networks.Model(name);
                Check.Equal(net.Labels.Count, model.ClassCount, name + ": classes");
                Check.Sequence(net.Labels, model.Labels, name + ": labels");
                InferParam p = ModelFile.ReadParams(net.ModelPath);
                InputInfo input = model.InputInfo;
                Check.Sequence(new[] { p.Width, p.Height, p.Channel, p.BatchSize },
                               new[] { input.Width, input.Height, input.Channels, input.BatchSize }, name + ": input");
                // A TORCH file names no tensors: the input is the network's own.
                Check.Equal(p.InputCount > 0 ? p.InputNames[0] : "x", input.Name, name + ": input name");
                Check.Equal(Path.GetFullPath(net.ModelPath), model.Path, name + ": path");
            }
        }

        [Test]
        private static void BadImagesAreRefusedBeforeTheLibrary()
        {
            TervixModel model = Networks.Model("classifier");
            var layout = new PixelLayout(16, 12, 3);
            Check.Contains("needs 576 bytes, and 575 were given",
                           Check.Throws<ArgumentException>(() => model.Classify(new byte[575], layout), "short").Message, "short");
            Check.Throws<ArgumentException>(() => model.Classify(new byte[10], default(PixelLayout)), "no layout");
            Check.Throws<ArgumentNullException>(() => model.Classify((byte[])null, layout), "null");
            Check.Throws<ArgumentOutOfRangeException>(() => new PixelLayout(0, 12, 3), "no width");
            Check.Throws<ArgumentOutOfRangeException>(() => new PixelLayout(16, 12, 2), "two channels");
            Check.Throws<ArgumentOutOfRangeException>(() => new PixelLayout(16, 12, 3, 47), "short stride");
            Check.Throws<ArgumentOutOfRangeException>(() => new PixelLayout(1 << 30, 1, 3), "a row past 2 GiB");
            Check.Equal(48L * 11 + 48, new PixelLayout(16, 12, 3, 0).ByteCount, "bytes of a packed image");
            Check.Equal(50L * 11 + 48, new PixelLayout(16, 12, 3, 50).ByteCount, "bytes of a padded image");
            TervixModel detector = Networks.Model("detector");
            var image = Networks.All["detector"].Cases[0];
            Check.Throws<ArgumentOutOfRangeException>(() => detector.Detect(image.Pixels, image.Layout, float.NaN), "NaN score");
            Check.Throws<ArgumentOutOfRangeException>(() => detector.Detect(image.Pixels, image.Layout, 0.5f, float.NaN), "NaN overlap");
            Check.Throws<ArgumentOutOfRangeException>(() => detector.Detect(image.Pixels, image.Layout, maxBoxes: -1), "negative cap");
        }

        [Test]
        private static void AnEngineRefusalCarriesTheEnginesReason()
        {
            // A segmentation asked of a classifier: the engine says why not.
            TervixModel model = Networks.Model("classifier");
            Case c = Networks.All["classifier"].Cases[0];
            var e = Check.Throws<TervixException>(() => model.Segment(c.Pixels, c.Layout), "segmenting with a classifier");
            Check.Contains("segmentation failed: ", e.Reason, "the call");
            Check.True(!e.Reason.EndsWith("the back-end gave no reason"), "a reason: " + e.Reason);
            Check.Equal(model.Path, e.Path, "the path");
        }

        [Test]
        private static void AFailedOpenSaysWhy()
        {
            string folder = Fixture.NewFolder("open");
            string junk = Fixture.Pack("ONXRT", "{\"channel\":3,\"width\":8,\"height\":8}", new byte[] { 1, 2, 3, 4, 5, 6, 7, 8 });
            string nvtrt = Fixture.Pack("NVTRT", "{\"channel\":3,\"width\":8,\"height\":8}", new byte[] { 1, 2, 3 });
            var cases = new[]
            {
                Tuple.Create(Path.Combine(folder, "missing.onx"), Device.Cpu),
                Tuple.Create(folder, Device.Cpu),
                Tuple.Create(junk, Device.Cpu),
                Tuple.Create(nvtrt, Device.Cpu),
                Tuple.Create(Networks.All["classifier"].ModelPath, (Device)7),
            };
            bool libraryTells = false;
            foreach (var c in cases)
            {
                var e = Check.Throws<TervixException>(() => TervixModel.Open(c.Item1, c.Item2), "open " + c.Item1);
                Check.Equal(Path.GetFullPath(c.Item1), e.Path, "the path");
                int first = e.Message.IndexOf(e.Path, StringComparison.Ordinal);
                Check.True(first >= 0 && e.Message.IndexOf(e.Path, first + 1, StringComparison.Ordinal) < 0,
                           "the message names the file once: " + e.Message);
                Check.True(e.Reason.Length > 0, c.Item1 + ": a reason");
                string library = NativeMethods.InitErrorString();
                if (library == null)
                {
                    // A library without Tervix_GetInitErrorString: what the binding can tell.
                    string expected = c.Item1 == folder ? "it is a folder"
                                    : c.Item1.EndsWith("missing.onx") ? "no such file"
                                    : "refused to open it; this library passes on no reason";
                    Check.Contains(expected, e.Reason, c.Item1);
                }
                else
                {
                    libraryTells = true;
                    if (library.Length > 0) Check.Equal(library, e.Reason, c.Item1 + ": the library's own reason");
                }
            }
            Console.WriteLine("       (the library " + (libraryTells ? "gives" : "has no") + " Tervix_GetInitErrorString)");
            Check.Throws<ArgumentOutOfRangeException>(() => TervixModel.Open(junk, Device.Cpu, -1), "negative threads");
        }

        [Test]
        private static void ThreadsClassifyAtOnce()
        {
            // Two threads on one ONNX model, a third on a TorchScript one.
            var onnx = Networks.All["classifier"];
            var torch = Networks.All["torch_classifier"];
            var failures = new List<string>();
            var start = new Barrier(3);
            Func<TervixModel, Network, Thread> worker = (model, net) => new Thread(() =>
            {
                try
                {
                    start.SignalAndWait();
                    for (int round = 0; round < 30; round++)
                        foreach (Case c in net.Cases) CheckAnswer(model, net, c, c.Pixels, net.Name + " round " + round);
                }
                catch (Exception e)
                {
                    lock (failures) failures.Add(e.Message);
                }
            });
            TervixModel shared = Networks.Model("classifier");
            var threads = new[] { worker(shared, onnx), worker(shared, onnx), worker(Networks.Model("torch_classifier"), torch) };
            foreach (var t in threads) t.Start();
            foreach (var t in threads) t.Join();
            Check.Equal("", string.Join("; ", failures), "failures");
        }

        [Test]
        private static void DisposeTwiceIsHarmlessAndLaterCallsAreRefused()
        {
            Network net = Networks.All["classifier"];
            var model = TervixModel.Open(net.ModelPath, Device.Cpu, 1);
            ulong handle = model.Handle;
            Check.Equal(5, NativeMethods.Tervix_GetClassNum(handle), "classes while open");
            model.Dispose();
            model.Dispose();
            Check.Equal(0UL, model.Handle, "handle after Dispose");
            Check.Equal(0, NativeMethods.Tervix_GetClassNum(handle), "the library forgot the handle");
            Case c = net.Cases[0];
            Check.Throws<ObjectDisposedException>(() => model.Classify(c.Pixels, c.Layout), "classify");
            Check.Throws<ObjectDisposedException>(() => { var n = model.ClassCount; }, "class count");
            Check.Throws<ObjectDisposedException>(() => { var i = model.InputInfo; }, "input info");
            using (var again = TervixModel.Open(net.ModelPath))
                CheckAnswer(again, net, c, c.Pixels, "opened again");
        }

        [Test]
        private static void DisposeWhileAnotherThreadClassifiesIsSafe()
        {
            // The other thread's calls either answer right or find the model
            // closed; none reaches the library with a handle closed under it.
            Network net = Networks.All["classifier"];
            Networks.Model("classifier"); // keeps the back-ends set up
            Case c = net.Cases[1];
            for (int round = 0; round < 20; round++)
            {
                var model = TervixModel.Open(net.ModelPath);
                var errors = new List<string>();
                int answers = 0;
                var running = new ManualResetEventSlim();
                var thread = new Thread(() =>
                {
                    try
                    {
                        while (true)
                        {
                            CheckAnswer(model, net, c, c.Pixels, "while disposing");
                            Interlocked.Increment(ref answers);
                            running.Set();
                        }
                    }
                    catch (ObjectDisposedException)
                    {
                    }
                    catch (Exception e)
                    {
                        lock (errors) errors.Add(e.Message);
                    }
                    running.Set();
                });
                thread.Start();
                running.Wait();
                model.Dispose();
                thread.Join();
                Check.Equal("", string.Join("; ", errors), "round " + round);
                Check.True(answers > 0, "round " + round + ": answers before the Dispose");
            }
        }

        [Test]
        private static void TheRawDeclarationsOpenAndAnswer()
        {
            // Tervix_InitV2's block, handle and message buffer as an
            // application without the object model would pass them.
            Network net = Networks.All["classifier"];
            string junk = Fixture.Pack("ONXRT", "{\"channel\":3,\"width\":8,\"height\":8}", new byte[] { 9, 9, 9 });
            var cases = new[]
            {
                // path, opens, message byte 0 after the call (0xEE: untouched)
                Tuple.Create(net.ModelPath, true, (byte)0xEE),
                Tuple.Create(junk, false, (byte)0),
                Tuple.Create(Path.Combine(Fixture.NewFolder("v2"), "missing.onx"), false, (byte)0xEE),
            };
            foreach (var c in cases)
            {
                var block = new InitV2Param { Device = NativeMethods.DEVICE_CPU };
                Check.True(block.SetModelPath(System.Text.Encoding.UTF8.GetBytes(c.Item1)), "the path fits");
                var message = Enumerable.Repeat((byte)0xEE, NativeMethods.TERVIX_MESSAGE_SIZE).ToArray();
                ulong handle = 12345;
                byte opened = NativeMethods.Tervix_InitV2(ref block, out handle, message);
                Check.Equal(c.Item2 ? (byte)1 : (byte)0, opened, c.Item1 + ": opened");
                Check.Equal(c.Item3, message[0], c.Item1 + ": the message buffer");
                if (!c.Item2) continue;
                Check.True(handle != 0 && handle != 12345, "a handle");
                Check.Equal(5, NativeMethods.Tervix_GetClassNum(handle), "classes");
                Check.Equal((byte)(1 + ModelFile.ReadParams(net.ModelPath).ModelType),
                            NativeMethods.Tervix_GetModelType(handle), "model type");
                NativeMethods.Tervix_Close(handle);
                Check.Equal(0, NativeMethods.Tervix_GetClassNum(handle), "closed");
            }
            var longPath = new InitV2Param();
            Check.True(!longPath.SetModelPath(new byte[InitV2Param.ModelPathSize]
                                                  .Select(b => (byte)'a').ToArray()), "a path past 259 bytes");
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static ulong OpenAndForget(string path)
        {
            ulong handle = 0;
            // On a thread of its own, so no stack of ours holds the model.
            var t = new Thread(() => handle = TervixModel.Open(path).Handle);
            t.Start();
            t.Join();
            return handle;
        }

        [Test]
        private static void TheFinalizerClosesAForgottenModel()
        {
            Network net = Networks.All["classifier"];
            Networks.Model("classifier"); // keeps the back-ends set up
            ulong handle = OpenAndForget(net.ModelPath);
            Check.True(handle != 0, "opened");
            for (int i = 0; i < 20 && NativeMethods.Tervix_GetClassNum(handle) != 0; i++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            Check.Equal(0, NativeMethods.Tervix_GetClassNum(handle), "the library forgot the handle");
        }
    }
}
