using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;

namespace Tervix.Tests
{
    /// <summary>A box the generator expects; not the binding's record, so that
    /// a wrong field offset there cannot hide in both sides.</summary>
    internal sealed class ExpectedBox
    {
        internal int ClassIndex, Left, Top, Right, Bottom;
        internal float Score;
    }

    /// <summary>One test image with the answers its generator computed.</summary>
    internal sealed class Case
    {
        internal byte[] Pixels;
        internal PixelLayout Layout;
        internal float[] Scores;
        internal int Best;
        internal byte[] Mask;
        internal float[] Probability;
        internal int[] Counts;
        // (score threshold, overlap threshold) -> boxes
        internal Dictionary<Tuple<float, float>, List<ExpectedBox>> Boxes = new Dictionary<Tuple<float, float>, List<ExpectedBox>>();
    }

    internal sealed class Network
    {
        internal string Name;
        internal string Task;        // "classify", "segment" or "detect"
        internal string ModelPath;
        internal List<string> Labels; // one per class
        internal List<Case> Cases = new List<Case>();
    }

    /// <summary>
    /// The engines' test networks, made by their own generators in
    /// tests/models/ (the run script calls them), with the references those
    /// generators computed independently; the same files and answers the
    /// engine tests use.
    /// </summary>
    internal static class Networks
    {
        internal const double Tolerance = 1e-4;
        internal static readonly Tuple<float, float> Defaults = Tuple.Create(0.25f, 0.45f);

        private static readonly Dictionary<string, string> CpuTasks = new Dictionary<string, string>
        {
            { "classifier", "classify" }, { "classifier_gray", "classify" }, { "caffe_classifier", "classify" },
            { "segmenter", "segment" }, { "segmenter_pair", "segment" }, { "detector", "detect" },
        };

        private static readonly Dictionary<string, string> TorchTasks = new Dictionary<string, string>
        {
            { "torch_classifier", "classify" }, { "torch_segmenter", "segment" }, { "torch_detector", "detect" },
        };

        private static Dictionary<string, Network> all;
        private static readonly Dictionary<string, TervixModel> models = new Dictionary<string, TervixModel>();

        internal static Dictionary<string, Network> All
        {
            get
            {
                if (all == null) all = Load();
                return all;
            }
        }

        /// <summary>One open model per network, shared by the tests.</summary>
        internal static TervixModel Model(string name)
        {
            lock (models)
            {
                TervixModel model;
                if (!models.TryGetValue(name, out model))
                {
                    model = TervixModel.Open(All[name].ModelPath);
                    models.Add(name, model);
                }
                return model;
            }
        }

        internal static void CloseAll()
        {
            lock (models)
            {
                foreach (var model in models.Values) model.Dispose();
                models.Clear();
            }
        }

        private static Dictionary<string, object> Json(string path)
        {
            var value = JsonText.Parse(File.ReadAllText(path)) as Dictionary<string, object>;
            if (value == null) throw new CheckFailed(path + " is no JSON object");
            return value;
        }

        private static List<object> List(object value)
        {
            return (List<object>)value;
        }

        private static int Int(object value)
        {
            return (int)(double)value;
        }

        private static float[] Floats(object value)
        {
            return List(value).Select(v => (float)(double)v).ToArray();
        }

        private static List<string> FullLabels(List<object> labels, int classes)
        {
            var names = labels.Cast<string>().ToList();
            for (int k = names.Count; k < classes; k++) names.Add("class " + k);
            return names;
        }

        private static Dictionary<string, Network> Load()
        {
            var networks = new Dictionary<string, Network>();
            string cpu = Path.Combine(Fixture.Data, "cpu");
            foreach (var entry in CpuTasks)
            {
                var refs = Json(Path.Combine(cpu, entry.Key + ".refs.json"));
                var net = new Network
                {
                    Name = entry.Key,
                    Task = entry.Value,
                    ModelPath = Path.Combine(cpu, (string)refs["model"]),
                    Labels = FullLabels(List(refs["labels"]), Int(refs["classes"])),
                };
                foreach (Dictionary<string, object> c in List(refs["cases"]))
                {
                    var item = new Case
                    {
                        Pixels = File.ReadAllBytes(Path.Combine(cpu, (string)c["file"])),
                        Layout = new PixelLayout(Int(c["width"]), Int(c["height"]), Int(c["channels"]),
                                                 Int(c["stride"]), (PixelOrder)Int(c["pixel_order"])),
                    };
                    if (net.Task == "classify")
                    {
                        item.Scores = Floats(c["scores"]);
                        item.Best = Int(c["best"]);
                    }
                    else if (net.Task == "segment")
                    {
                        item.Mask = List(c["mask"]).Select(v => (byte)(double)v).ToArray();
                        item.Probability = Floats(c["probability"]);
                        item.Counts = List(c["counts"]).Select(Int).ToArray();
                    }
                    else
                    {
                        foreach (Dictionary<string, object> d in List(c["boxes"]))
                        {
                            var boxes = List(d["boxes"]).Select(b => List(b)).Select(b => new ExpectedBox
                            {
                                ClassIndex = Int(b[0]), Score = (float)(double)b[1], Left = Int(b[2]),
                                Top = Int(b[3]), Right = Int(b[4]), Bottom = Int(b[5]),
                            }).ToList();
                            item.Boxes[Tuple.Create((float)(double)d["score_threshold"],
                                                    (float)(double)d["nms_threshold"])] = boxes;
                        }
                    }
                    net.Cases.Add(item);
                }
                networks.Add(net.Name, net);
            }
            string torch = Path.Combine(Fixture.Data, "torch");
            foreach (var entry in TorchTasks)
            {
                var refs = Json(Path.Combine(torch, entry.Key + ".json"));
                var net = new Network
                {
                    Name = entry.Key,
                    Task = entry.Value,
                    ModelPath = Path.Combine(torch, entry.Key + ".pt"),
                    Labels = List(refs["labels"]).Cast<string>().ToList(),
                };
                foreach (Dictionary<string, object> c in List(refs["cases"]))
                {
                    var item = new Case
                    {
                        Pixels = FromHex((string)c["pixels"]),
                        Layout = new PixelLayout(Int(c["width"]), Int(c["height"]), Int(c["channels"])),
                    };
                    if (net.Task == "classify")
                    {
                        item.Scores = Floats(c["scores"]);
                        item.Best = Array.IndexOf(item.Scores, item.Scores.Max());
                    }
                    else if (net.Task == "segment")
                    {
                        item.Mask = List(c["mask"]).Select(v => (byte)(double)v).ToArray();
                        item.Probability = Floats(c["probability"]);
                        item.Counts = List(c["pixel_counts"]).Select(Int).ToArray();
                    }
                    else
                    {
                        item.Boxes[Tuple.Create((float)(double)refs["score_threshold"],
                                                (float)(double)refs["nms_threshold"])] =
                            List(c["boxes"]).Cast<Dictionary<string, object>>().Select(b => new ExpectedBox
                            {
                                ClassIndex = Int(b["class_index"]), Score = (float)(double)b["score"],
                                Left = Int(b["left"]), Top = Int(b["top"]), Right = Int(b["right"]),
                                Bottom = Int(b["bottom"]),
                            }).ToList();
                    }
                    net.Cases.Add(item);
                }
                networks.Add(net.Name, net);
            }
            return networks;
        }

        private static byte[] FromHex(string hex)
        {
            var bytes = new byte[hex.Length / 2];
            for (int i = 0; i < bytes.Length; i++) bytes[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
            return bytes;
        }
    }
}
