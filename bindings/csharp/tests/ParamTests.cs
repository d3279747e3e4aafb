using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;

namespace Tervix.Tests
{
    /// <summary>Parameters read and written through C#, checked by the C API (native_check) and the tool.</summary>
    internal static class ParamTests
    {
        // Both counts are given, so the library keeps names, means and scales as given.
        private const string InferParams =
            "{\"batch_size\":2,\"use_model_type\":5,\"channel\":3,\"width\":32,\"height\":24," +
            "\"input_scale\":0.5,\"model_type\":1,\"image_scale\":2.0,\"mean_values\":[1.5,2.5,3.5]," +
            "\"scale_values\":[10.0,20.0,30.0],\"input_count\":2,\"input_name\":[\"rgb\",\"depth\"]," +
            "\"output_count\":1,\"output_name\":[\"prob\"],\"Label\":[\"cat\",\"dog\",\"bird\"]}";

        private const string TrainParams =
            "{\"batch_size\":16,\"channel\":3,\"height\":512,\"width\":640,\"infer_height\":256," +
            "\"infer_width\":320,\"input_scale\":0.5,\"image_scale\":2.0,\"model_type\":1," +
            "\"use_model_type\":2,\"learn_rate\":0.01,\"train_iter\":1000,\"Label\":[\"cat\",\"dog\",\"bird\"]}";

        private static readonly byte[] Body = Enumerable.Range(0, 768).Select(i => (byte)i).ToArray();

        private static string Onnx()
        {
            return Fixture.Pack("ONXRT", InferParams, Body);
        }

        [Test]
        private static void FieldsReadAsTheFileGivesThem()
        {
            IReadOnlyList<string> labels;
            InferParam p = ModelFile.ReadParams(Onnx(), out labels);
            Check.Equal(5, p.UseModelType, "use_model_type");
            Check.Equal(2, p.BatchSize, "batch_size");
            Check.Equal(3, p.Channel, "channel");
            Check.Equal(32, p.Width, "width");
            Check.Equal(24, p.Height, "height");
            Check.Equal(3, p.LabelNum, "label_num");
            Check.Equal(0.5, p.InputScale, "input_scale");
            Check.Equal(1, p.ModelType, "model_type");
            Check.Sequence(new[] { 1.5f, 2.5f, 3.5f, 0f }, p.MeanValues, "mean_values");
            Check.Sequence(new[] { 10f, 20f, 30f, 0f }, p.ScaleValues, "scale_values");
            Check.Equal(2, p.InputCount, "input_count");
            Check.Sequence(new[] { "rgb", "depth" }, p.InputNames, "input_name");
            Check.Sequence(new[] { "prob" }, p.OutputNames, "output_name");
            Check.Equal(2.0, p.ImageScale, "image_scale");
            Check.Sequence(new[] { "cat", "dog", "bird" }, labels, "labels");
        }

        [Test]
        private static void EveryByteReadIsWhatTheCApiReads()
        {
            var files = new List<string> { Onnx(), Fixture.Pack("TORCH", TrainParams, Body) };
            files.AddRange(Networks.All.Values.Select(n => n.ModelPath));
            foreach (string file in files)
                Check.Equal(Fixture.NativeRead(file), Fixture.Hex(ModelFile.ReadParams(file)), Path.GetFileName(file));
        }

        [Test]
        private static void ARecordWrittenIsWhatTheCApiReadsBack()
        {
            string file = Onnx();
            InferParam p = ModelFile.ReadParams(file);
            p.UseModelType = 7;
            p.BatchSize = 4;
            p.Width = 320;
            p.Height = 240;
            p.InputScale = 0.25;
            p.ModelType = 2;
            p.MeanValues = new[] { 0.5f, 0.25f, 0.125f };
            p.ScaleValues = new[] { 255f, 128f, 64f };
            p.InputNames = new[] { "image" };
            p.OutputNames = new[] { "argmax0_out", "softmax0_out", "x" };
            p.ImageScale = 3.5;
            ModelFile.WriteParams(file, p);
            Check.Equal(Fixture.Hex(p), Fixture.NativeRead(file), "the record the C API reads back");
            Check.Sequence(new[] { "cat", "dog", "bird" }, ModelFile.ReadLabels(file), "labels kept");
            string info = Fixture.Run("tervix-model", "info", "--json", file);
            Check.Contains("\"width\":320", info, "tervix-model info");
            Check.Contains("\"output_name\":[\"argmax0_out\",\"softmax0_out\",\"x\"]", info, "tervix-model info");
            Check.Contains("\"labels\":[\"cat\",\"dog\",\"bird\"]", info, "tervix-model info");
            byte[] all = File.ReadAllBytes(file);
            Check.Sequence(Body, all.Skip(4096), "the body is untouched");
        }

        [Test]
        private static void ATorchFileStoresItsSixFields()
        {
            string file = Fixture.Pack("TORCH", TrainParams, Body);
            InferParam p = ModelFile.ReadParams(file);
            Check.Equal(320, p.Width, "width from infer_width");
            Check.Equal(256, p.Height, "height from infer_height");
            Check.Equal(3, p.LabelNum, "label_num");
            p.Width = 160;
            p.Height = 128;
            p.ModelType = 0;
            p.ImageScale = 1.0;
            p.MeanValues = new[] { 9f, 9f, 9f };
            ModelFile.WriteParams(file, p);
            InferParam back = ModelFile.ReadParams(file);
            Check.Equal(160, back.Width, "width");
            Check.Equal(128, back.Height, "height");
            Check.Equal(0, back.ModelType, "model_type");
            Check.Equal(1.0, back.ImageScale, "image_scale");
            Check.Sequence(new[] { 0f, 0f, 0f, 0f }, back.MeanValues, "mean_values are not stored");
            Check.Equal(Fixture.NativeRead(file), Fixture.Hex(back), "what the C API reads");
            Check.Contains("\"infer_width\":160", Fixture.Run("tervix-model", "info", "--json", file), "train_params");
        }

        private static string Refusal(Action action, string what)
        {
            return Check.Throws<TervixException>(action, what).Reason;
        }

        [Test]
        private static void RefusedWritesSayWhyAndLeaveTheFileAsItWas()
        {
            string file = Onnx();
            byte[] before = File.ReadAllBytes(file);
            InferParam p = ModelFile.ReadParams(file);
            var cases = new[]
            {
                Tuple.Create("channel", (Action<InferParam>)(q => { q.Channel = 1; ModelFile.WriteParams(file, q); }),
                             "the channel count 1 differs from the stored 3"),
                Tuple.Create("label_num", (Action<InferParam>)(q => { q.LabelNum = 2; ModelFile.WriteParams(file, q); }),
                             "the label count 2 differs from the stored 3"),
            };
            foreach (var c in cases)
            {
                Check.Contains(c.Item3, Refusal(() => c.Item2(p), c.Item1), c.Item1);
                Check.Sequence(before, File.ReadAllBytes(file), c.Item1 + ": file unchanged");
            }
            string headerOnly = Path.Combine(Fixture.NewFolder("short"), "header-only.onx");
            File.WriteAllBytes(headerOnly, before.Take(4096).ToArray());
            Check.Contains("no body", Refusal(() => ModelFile.WriteParams(headerOnly, p), "header only"), "header only");
            Check.Equal(4096L, new FileInfo(headerOnly).Length, "header only: unchanged");
        }

        [Test]
        private static void FilesThatAreNoModelsAreRefused()
        {
            string folder = Fixture.NewFolder("bad");
            string text = Path.Combine(folder, "notes.txt");
            File.WriteAllText(text, "ONXR plain text, no magic");
            var cases = new[]
            {
                Tuple.Create(Path.Combine(folder, "missing.onx"), "no such file"),
                Tuple.Create(folder, "it is a folder"),
                Tuple.Create(text, "it is no model file"),
            };
            foreach (var c in cases)
            {
                Check.Contains(c.Item2, Refusal(() => ModelFile.ReadParams(c.Item1), c.Item1), "read " + c.Item1);
                Check.Contains(c.Item2, Refusal(() => ModelFile.WriteParams(c.Item1, new InferParam()), c.Item1),
                               "write " + c.Item1);
                Check.Contains(c.Item2, Refusal(() => ModelFile.ReadLabels(c.Item1), c.Item1), "labels " + c.Item1);
                Check.Equal(null, ModelFile.ReadType(c.Item1), "type of " + c.Item1);
                Check.Equal(c.Item1, Check.Throws<TervixException>(() => ModelFile.ReadParams(c.Item1), "").Path, "path");
            }
            Check.Equal(ModelType.Onxrt, ModelFile.ReadType(Onnx()), "type of an ONXRT file");
        }

        // A header made by hand, for texts the tool would not write.
        private static string RawModel(string magic, byte[] text)
        {
            var header = new byte[4096];
            Encoding.ASCII.GetBytes(magic).CopyTo(header, 0);
            text.CopyTo(header, magic == "TORCH" ? 5 : 13);
            string file = Path.Combine(Fixture.NewFolder("raw"), "model");
            File.WriteAllBytes(file, header.Concat(Body).ToArray());
            return file;
        }

        [Test]
        private static void LabelsAreTheFilesBytesAsUtf8()
        {
            var cases = new[]
            {
                // text after the magic, labels C# gives
                Tuple.Create("{\"Label\":[\"猫\",\"café\",\"dog\"]}", new[] { "猫", "café", "dog" }),
                Tuple.Create("{\"Label\":[\"\\u732b\",\"\\ud83d\\ude00\",\"a\\u0000b\",7]}", new[] { "猫", "😀", "a", "" }),
                Tuple.Create("{\"Label\":[\"x\"],\"Label\":[\"y\",\"z\"]}", new[] { "x" }),
                Tuple.Create("{\"Label\":\"cat\"}", new string[0]),
                Tuple.Create("{\"Label\":[\"cat\"]", new string[0]),
                Tuple.Create("{\"Label\":[\"cat\"]} {}", new string[0]),
            };
            foreach (var c in cases)
            {
                foreach (string magic in new[] { "ONXRT", "TORCH" })
                {
                    string file = RawModel(magic, Encoding.UTF8.GetBytes(c.Item1));
                    Check.Sequence(c.Item2, ModelFile.ReadLabels(file), magic + " " + c.Item1);
                    Check.Equal(c.Item2.Length, ModelFile.ReadParams(file).LabelNum, magic + " " + c.Item1 + ": label_num");
                }
            }
            // Bytes that are no UTF-8 (a GBK name) come back as U+FFFD.
            var gbk = new byte[] { (byte)'{', (byte)'"', (byte)'L', (byte)'a', (byte)'b', (byte)'e', (byte)'l', (byte)'"',
                                   (byte)':', (byte)'[', (byte)'"', 0xC3, 0xA8, 0xB7, (byte)'"', (byte)']', (byte)'}' };
            string gbkFile = RawModel("CAFFE", gbk);
            Check.Sequence(new[] { "è\uFFFD" }, ModelFile.ReadLabels(gbkFile), "a label that is no UTF-8");
            Check.Equal(1, ModelFile.ReadParams(gbkFile).LabelNum, "its label_num");
        }

        [Test]
        private static void NamesKeepTheirBytesThroughARecordWrittenBack()
        {
            // An input name in GBK, which no string can hold: the record keeps the bytes.
            // Both counts given, or the library puts its default names in.
            string text = "{\"channel\":3,\"input_count\":1,\"input_name\":[\"\xB2\xE2\"]," +
                          "\"output_count\":1,\"output_name\":[\"prob\"],\"Label\":[]}";
            string file = RawModel("ONXRT", text.Select(ch => (byte)ch).ToArray());
            InferParam p = ModelFile.ReadParams(file);
            string before = Fixture.Hex(p);
            Check.Sequence(new[] { "\uFFFD\uFFFD" }, p.InputNames, "the name as UTF-8");
            p.Width = 99;
            ModelFile.WriteParams(file, p);
            InferParam back = ModelFile.ReadParams(file);
            Check.Equal(Fixture.Hex(p), Fixture.Hex(back), "the record read back");
            Check.Equal(before.Substring(72 * 2, 8), Fixture.Hex(back).Substring(72 * 2, 8), "the name's bytes");
        }

        [Test]
        private static void TheRecordRefusesWhatItsFieldsCannotHold()
        {
            var p = new InferParam();
            string longest = new string('n', 63);
            p.InputNames = new[] { longest, "é", "" };
            Check.Sequence(new[] { longest, "é", "" }, p.InputNames, "names that fit");
            Check.Equal(3, p.InputCount, "input_count");
            var refusals = new Action[]
            {
                () => p.InputNames = new[] { longest + "n" },
                () => p.InputNames = new[] { new string('é', 32) },
                () => p.OutputNames = new[] { "a", "b", "c", "d" },
                () => p.OutputNames = new[] { "a\0b" },
                () => p.OutputNames = new[] { "\uD800" },
                () => p.OutputNames = new string[] { null },
                () => p.MeanValues = new float[5],
            };
            foreach (var refusal in refusals) Check.Throws<ArgumentException>(refusal, "a value past its field");
            Check.Sequence(new[] { longest, "é", "" }, p.InputNames, "names after the refusals");
            Check.Equal(0, p.OutputCount, "output_count after the refusals");
            p.ScaleValues = new[] { 1f };
            Check.Sequence(new[] { 1f, 0f, 0f, 0f }, p.ScaleValues, "scale_values");
        }

        [Test]
        private static void PathsGoToTheLibraryAsUtf8OnLinux()
        {
            string folder = Fixture.NewFolder("名前");
            string file = Path.Combine(folder, "modèle 猫.onx");
            File.Copy(Onnx(), file);
            Check.Equal(Fixture.NativeRead(file), Fixture.Hex(ModelFile.ReadParams(file)), "a path with non-ASCII letters");
            Check.Contains("no exact spelling in UTF-8",
                           Refusal(() => ModelFile.ReadParams(Path.Combine(folder, "bad\uD800.onx")), "a lone surrogate"),
                           "a lone surrogate");
            Check.Throws<ArgumentException>(() => ModelFile.ReadParams(file + "\0.txt"), "a NUL");
            Check.Throws<ArgumentException>(() => ModelFile.ReadParams(""), "empty");
            Check.Throws<ArgumentNullException>(() => ModelFile.ReadParams(null), "null");
            // A relative path is the process's current directory's.
            string previous = Directory.GetCurrentDirectory();
            Directory.SetCurrentDirectory(folder);
            try
            {
                Check.Equal(32, ModelFile.ReadParams("modèle 猫.onx").Width, "a relative path");
            }
            finally
            {
                Directory.SetCurrentDirectory(previous);
            }
        }
    }
}
