using System;

namespace Tervix
{
    /// <summary>
    /// A refusal of the library or of a back-end, with the reason it gave,
    /// or what the binding could tell when it gave none.
    /// </summary>
    [Serializable]
    public class TervixException : Exception
    {
        /// <summary>The reason alone, without the path.</summary>
        public string Reason { get; private set; }

        /// <summary>The file concerned, or null.</summary>
        public string Path { get; private set; }

        /// <summary>A refusal for a reason.</summary>
        public TervixException(string reason) : this(reason, null) { }

        /// <summary>A refusal concerning a file; the message names the file
        /// unless the reason already does, as the library's reasons do.</summary>
        public TervixException(string reason, string path)
            : base(path == null || (reason ?? "").Contains(path) ? reason : path + ": " + reason)
        {
            Reason = reason;
            Path = path;
        }
    }
}
