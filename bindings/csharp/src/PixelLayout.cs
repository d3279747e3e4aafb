using System;

namespace Tervix
{
    /// <summary>The order of an image's colour channels.</summary>
    public enum PixelOrder
    {
        /// <summary>Gray, RGB or RGBA, as stored.</summary>
        AsStored = 0,
        /// <summary>BGR or BGRA, as Windows bitmaps and OpenCV keep them.</summary>
        Bgr = 1,
    }

    /// <summary>
    /// How an image's bytes lie: 8-bit channels interleaved, rows top to
    /// bottom, each row <see cref="Stride"/> bytes after the one before.
    /// </summary>
    public struct PixelLayout
    {
        /// <summary>Pixels per row.</summary>
        public int Width { get; private set; }
        /// <summary>Rows.</summary>
        public int Height { get; private set; }
        /// <summary>1 (gray), 3 or 4 (with alpha, which the engines drop).</summary>
        public int Channels { get; private set; }
        /// <summary>Bytes from one row to the next, at least <c>Width * Channels</c>.</summary>
        public int Stride { get; private set; }
        /// <summary>The order of the colour channels.</summary>
        public PixelOrder Order { get; private set; }

        /// <summary>
        /// An image of <paramref name="width"/> x <paramref name="height"/>
        /// pixels; <paramref name="stride"/> 0 means rows packed one after
        /// the other.
        /// </summary>
        public PixelLayout(int width, int height, int channels, int stride = 0,
                           PixelOrder order = PixelOrder.AsStored) : this()
        {
            if (width <= 0 || height <= 0)
                throw new ArgumentOutOfRangeException(width <= 0 ? "width" : "height",
                                                      "an image is at least 1 x 1 pixels, not " + width + " x " + height);
            if (channels != 1 && channels != 3 && channels != 4)
                throw new ArgumentOutOfRangeException("channels", "an image has 1, 3 or 4 channels, not " + channels);
            long row = (long)width * channels;
            if (row > int.MaxValue)
                throw new ArgumentOutOfRangeException("width", "a row of " + row + " bytes is too long");
            if (stride == 0) stride = (int)row;
            if (stride < row)
                throw new ArgumentOutOfRangeException("stride", "the stride " + stride + " is shorter than a row of " +
                                                      row + " bytes");
            if (order != PixelOrder.AsStored && order != PixelOrder.Bgr)
                throw new ArgumentOutOfRangeException("order");
            Width = width;
            Height = height;
            Channels = channels;
            Stride = stride;
            Order = order;
        }

        /// <summary>The bytes the image spans: every row but the last whole, the last to its last pixel.</summary>
        public long ByteCount
        {
            get { return (long)Stride * (Height - 1) + (long)Width * Channels; }
        }

        internal TervixImage Record(int available, IntPtr pixels)
        {
            if (Width == 0)
                throw new ArgumentException("the pixel layout is empty: make it with new PixelLayout(width, height, channels)");
            if (available < ByteCount)
                throw new ArgumentException("a " + Width + " x " + Height + " image of " + Channels +
                                            " channels and stride " + Stride + " needs " + ByteCount +
                                            " bytes, and " + available + " were given", "pixels");
            return new TervixImage
            {
                Width = Width,
                Height = Height,
                Channels = Channels,
                Stride = Stride,
                PixelOrder = Channels == 1 ? 0 : (int)Order,
                Pixels = pixels,
            };
        }

        /// <summary>The layout as text, for messages.</summary>
        public override string ToString()
        {
            return Width + " x " + Height + " x " + Channels + ", stride " + Stride + ", " + Order;
        }
    }
}
