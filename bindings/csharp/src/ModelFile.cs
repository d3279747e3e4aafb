using System;
using System.Collections.Generic;
using System.IO;

namespace Tervix
{
    /// <summary>
    /// The parameters in a model file's 4096-byte header, read and written
    /// through the library (<c>Tervix_GetInferParamFormModelFile</c>,
    /// <c>Tervix_SetInferParamToModelFile</c>). These calls need no engine
    /// and take no lock: they may run on any thread at any time.
    /// </summary>
    public static class ModelFile
    {
        private const int HeaderSize = 4096;

        /// <summary>The parameters as the library reads them; for a TORCH file
        /// the record made from its training parameters.</summary>
        /// <exception cref="TervixException">The file is missing, unreadable or of no known type.</exception>
        public static InferParam ReadParams(string path)
        {
            Layout.Check();
            string fullPath;
            byte[] nativePath = Text.LibraryPath(path, out fullPath);
            InferParam param;
            if (NativeMethods.Tervix_GetInferParamFormModelFile(nativePath, out param) == 0)
                throw new TervixException(FileProblem(fullPath) ?? "the library cannot read its header", path);
            return param;
        }

        /// <summary>The parameters and the label names stored beside them.</summary>
        public static InferParam ReadParams(string path, out IReadOnlyList<string> labels)
        {
            InferParam param = ReadParams(path);
            labels = ReadLabels(path);
            return param;
        }

        /// <summary>
        /// The label names the header's text keeps under "Label", in order,
        /// each the file's bytes decoded as UTF-8 (bytes that are not become
        /// U+FFFD) up to its first NUL; an element that is not a string is
        /// an empty name. None when the text holds no "Label" array, as for
        /// the library.
        /// </summary>
        public static IReadOnlyList<string> ReadLabels(string path)
        {
            string fullPath;
            Text.LibraryPath(path, out fullPath);
            byte[] header = new byte[HeaderSize];
            int read = 0;
            try
            {
                using (var file = new FileStream(fullPath, FileMode.Open, FileAccess.Read, FileShare.ReadWrite))
                {
                    int n;
                    while (read < HeaderSize && (n = file.Read(header, read, HeaderSize - read)) > 0) read += n;
                }
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                throw new TervixException(FileProblem(fullPath) ?? e.Message, path);
            }
            ModelType? type = TypeOf(header, read);
            if (type == null) throw new TervixException(FileProblem(fullPath) ?? "it is no model file", path);
            var names = new List<string>();
            // A header shorter than its block holds no text the library reads.
            if (read == HeaderSize)
            {
                int start = type == ModelType.Torch ? 5 : 13;
                int end = Array.IndexOf(header, (byte)0, start);
                if (end < 0) end = HeaderSize;
                var root = JsonText.Parse(header, start, end - start) as Dictionary<string, object>;
                object value;
                if (root != null && root.TryGetValue("Label", out value) && value is List<object>)
                {
                    foreach (object element in (List<object>)value)
                    {
                        var text = element as string;
                        names.Add(text == null ? "" : CutAtNul(text));
                    }
                }
            }
            return names.AsReadOnly();
        }

        /// <summary>
        /// Stores the record into the file's header. The label names, the
        /// model body and (unless the batch size, width or height change) the
        /// time stamp stay as they are; a TORCH file stores only
        /// <c>UseModelType</c>, <c>BatchSize</c>, <c>Width</c>,
        /// <c>Height</c>, <c>ModelType</c> and <c>ImageScale</c>.
        /// </summary>
        /// <exception cref="TervixException">Refused, with the file unchanged: another
        /// <c>Channel</c> or <c>LabelNum</c> than the stored ones, a file
        /// without a body, a file that cannot be written.</exception>
        public static void WriteParams(string path, InferParam param)
        {
            Layout.Check();
            string fullPath;
            byte[] nativePath = Text.LibraryPath(path, out fullPath);
            if (NativeMethods.Tervix_SetInferParamToModelFile(nativePath, ref param) != 0) return;
            throw new TervixException(WriteProblem(fullPath, nativePath, param), path);
        }

        /// <summary>The type of a model file from its magic; null for a file of no known type.</summary>
        public static ModelType? ReadType(string path)
        {
            string fullPath;
            Text.LibraryPath(path, out fullPath);
            var magic = new byte[5];
            int read = 0;
            try
            {
                using (var file = new FileStream(fullPath, FileMode.Open, FileAccess.Read, FileShare.ReadWrite))
                {
                    int n;
                    while (read < magic.Length && (n = file.Read(magic, read, magic.Length - read)) > 0) read += n;
                }
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                return null;
            }
            return TypeOf(magic, read);
        }

        private static readonly string[] Magics = { "CAFFE", "TORCH", "NVTRT", "ONXRT" };

        private static ModelType? TypeOf(byte[] header, int length)
        {
            if (length < 5) return null;
            for (int type = 0; type < Magics.Length; type++)
            {
                bool same = true;
                for (int i = 0; i < 5; i++) same &= header[i] == Magics[type][i];
                if (same) return (ModelType)type;
            }
            return null;
        }

        private static string CutAtNul(string text)
        {
            int nul = text.IndexOf('\0');
            return nul < 0 ? text : text.Substring(0, nul);
        }

        /// <summary>What keeps a path from being a readable model file, or null.</summary>
        internal static string FileProblem(string fullPath)
        {
            if (Directory.Exists(fullPath)) return "it is a folder, not a model file";
            if (!File.Exists(fullPath)) return "no such file";
            try
            {
                using (new FileStream(fullPath, FileMode.Open, FileAccess.Read, FileShare.ReadWrite)) { }
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                return "it cannot be read: " + e.Message;
            }
            if (ReadType(fullPath) == null)
                return "it is no model file: it does not begin with CAFFE, TORCH, NVTRT or ONXRT";
            return null;
        }

        // The library says only no; the file tells why.
        private static string WriteProblem(string fullPath, byte[] nativePath, InferParam param)
        {
            string problem = FileProblem(fullPath);
            if (problem != null) return problem;
            InferParam stored;
            ModelType? type = ReadType(fullPath);
            if (type != ModelType.Torch &&
                NativeMethods.Tervix_GetInferParamFormModelFile(nativePath, out stored) != 0)
            {
                if (stored.Channel != param.Channel)
                    return "the channel count " + param.Channel + " differs from the stored " + stored.Channel +
                           "; the library keeps it as the model was made";
                if (stored.LabelNum != param.LabelNum)
                    return "the label count " + param.LabelNum + " differs from the stored " + stored.LabelNum +
                           "; the library keeps it as the model was made";
            }
            if (new FileInfo(fullPath).Length <= HeaderSize)
                return "it has no body after the 4096-byte header";
            return "the library could not write it (read-only, or in use?)";
        }
    }
}
