namespace Tervix
{
    /// <summary>The device a model runs on; other codes are accepted for TORCH models only.</summary>
    public enum Device
    {
        /// <summary><c>DEVICE_CPU</c>.</summary>
        Cpu = 0,
        /// <summary><c>DEVICE_GPU</c>.</summary>
        Gpu = 1,
    }

    /// <summary>The type of a model file, from its five-byte magic.</summary>
    public enum ModelType
    {
        /// <summary>Caffe (prototxt and caffemodel).</summary>
        Caffe = 0,
        /// <summary>TorchScript.</summary>
        Torch = 1,
        /// <summary>TensorRT.</summary>
        Nvtrt = 2,
        /// <summary>ONNX.</summary>
        Onxrt = 3,
    }

    /// <summary>The best class of an image and the probabilities of all classes.</summary>
    public sealed class Classification
    {
        internal Classification(int index, string label, float score, float[] scores)
        {
            Index = index;
            Label = label;
            Score = score;
            Scores = scores;
        }

        /// <summary>The best class.</summary>
        public int Index { get; private set; }
        /// <summary>Its name.</summary>
        public string Label { get; private set; }
        /// <summary>Its probability.</summary>
        public float Score { get; private set; }
        /// <summary>Every class's probability, one per class.</summary>
        public float[] Scores { get; private set; }
    }

    /// <summary>One detection, in pixels of the image handed in; right and bottom are exclusive.</summary>
    public sealed class Detection
    {
        internal Detection(TervixBox box, string label)
        {
            ClassIndex = box.ClassIndex;
            Label = label;
            Score = box.Score;
            Left = box.Left;
            Top = box.Top;
            Right = box.Right;
            Bottom = box.Bottom;
        }

        /// <summary>The class.</summary>
        public int ClassIndex { get; private set; }
        /// <summary>Its name.</summary>
        public string Label { get; private set; }
        /// <summary>Its probability.</summary>
        public float Score { get; private set; }
        /// <summary>First column.</summary>
        public int Left { get; private set; }
        /// <summary>First row.</summary>
        public int Top { get; private set; }
        /// <summary>Column after the last.</summary>
        public int Right { get; private set; }
        /// <summary>Row after the last.</summary>
        public int Bottom { get; private set; }

        /// <summary>The detection as text.</summary>
        public override string ToString()
        {
            return Label + " " + Score.ToString("0.000", System.Globalization.CultureInfo.InvariantCulture) +
                   " [" + Left + ", " + Top + ", " + Right + ", " + Bottom + ")";
        }
    }

    /// <summary>The input a model takes; 0 x 0 takes any size.</summary>
    public sealed class InputInfo
    {
        internal InputInfo(int width, int height, int channels, int batchSize, string name)
        {
            Width = width;
            Height = height;
            Channels = channels;
            BatchSize = batchSize;
            Name = name;
        }

        /// <summary>The network's input width.</summary>
        public int Width { get; private set; }
        /// <summary>The network's input height.</summary>
        public int Height { get; private set; }
        /// <summary>The network's input channels.</summary>
        public int Channels { get; private set; }
        /// <summary>The batch size.</summary>
        public int BatchSize { get; private set; }
        /// <summary>The input tensor's name.</summary>
        public string Name { get; private set; }
    }
}
