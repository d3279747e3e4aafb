using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;

namespace Tervix.Tests
{
    /// <summary>
    /// Where the run script put things: the application folder (the
    /// library, the engine modules, tervix-model, native_check, the C
    /// compilers' layouts and the export lists), the generated networks,
    /// the repository's include/ and a scratch folder.
    /// </summary>
    internal static class Fixture
    {
        internal static string App { get; private set; }
        internal static string Data { get; private set; }
        internal static string Include { get; private set; }
        internal static string Scratch { get; private set; }
        private static int scratchCount;

        internal static void Set(string[] args)
        {
            if (args.Length != 3) throw new ArgumentException("usage: Tervix.Net.Tests.exe APP_DIR DATA_DIR INCLUDE_DIR");
            App = Path.GetFullPath(args[0]);
            Data = Path.GetFullPath(args[1]);
            Include = Path.GetFullPath(args[2]);
            Scratch = Path.Combine(App, "scratch");
            if (Directory.Exists(Scratch)) Directory.Delete(Scratch, true);
            Directory.CreateDirectory(Scratch);
        }

        internal static void Close()
        {
            Networks.CloseAll();
        }

        internal static string AppFile(string name)
        {
            return Path.Combine(App, name);
        }

        /// <summary>A new empty folder for one test.</summary>
        internal static string NewFolder(string what)
        {
            string folder = Path.Combine(Scratch, what + "-" + (++scratchCount));
            Directory.CreateDirectory(folder);
            return folder;
        }

        /// <summary>Runs a program of the application folder; its standard output.</summary>
        internal static string Run(string program, params string[] args)
        {
            var start = new ProcessStartInfo(AppFile(program))
            {
                Arguments = string.Join(" ", args.Select(Quote)),
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
                StandardOutputEncoding = Encoding.UTF8,
            };
            using (var process = Process.Start(start))
            {
                var error = process.StandardError.ReadToEndAsync();
                string output = process.StandardOutput.ReadToEnd();
                process.WaitForExit();
                if (process.ExitCode != 0)
                    throw new CheckFailed(program + " " + string.Join(" ", args) + " exited with " + process.ExitCode +
                                          ": " + error.Result);
                return output;
            }
        }

        private static string Quote(string arg)
        {
            return "\"" + arg.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
        }

        /// <summary>
        /// Makes a model file with tervix-model pack from a parameter text
        /// (JSON) and a body.
        /// </summary>
        internal static string Pack(string type, string paramsJson, byte[] body, string name = null)
        {
            string folder = NewFolder("pack");
            string paramsFile = Path.Combine(folder, "params.json");
            string bodyFile = Path.Combine(folder, "body");
            string output = Path.Combine(folder, name ?? "model." + type.ToLowerInvariant());
            File.WriteAllText(paramsFile, paramsJson, new UTF8Encoding(false));
            File.WriteAllBytes(bodyFile, body);
            Run("tervix-model", "pack", "--type", type, "--params", paramsFile, "--force", bodyFile, output);
            return output;
        }

        /// <summary>The record the C API reads from the file, as hex, or "refused".</summary>
        internal static string NativeRead(string path)
        {
            return Run("native_check", "read", path).Trim();
        }

        internal static unsafe string Hex(InferParam param)
        {
            var text = new StringBuilder(944);
            byte* p = (byte*)&param;
            for (int i = 0; i < sizeof(InferParam); i++) text.Append(p[i].ToString("x2"));
            return text.ToString();
        }
    }
}
