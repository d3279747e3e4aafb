using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;

namespace Tervix.Tests
{
    /// <summary>The records against the C compilers, the declarations against the header and the libraries.</summary>
    internal static class LayoutTests
    {
        private static readonly Dictionary<string, Type> Records = new Dictionary<string, Type>
        {
            { "InferParam", typeof(InferParam) }, { "InitV2Param", typeof(InitV2Param) },
            { "TervixImage", typeof(TervixImage) }, { "TervixClass", typeof(TervixClass) },
            { "TervixBox", typeof(TervixBox) },
        };

        private const BindingFlags Fields = BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic;

        // use_model_type -> UseModelType; the C# field is that name, or the
        // same in camel case for the arrays kept private.
        private static FieldInfo FieldFor(Type record, string cName)
        {
            string pascal = string.Concat(cName.Split('_').Select(w => char.ToUpperInvariant(w[0]) + w.Substring(1)));
            return record.GetField(pascal, Fields) ??
                   record.GetField(char.ToLowerInvariant(pascal[0]) + pascal.Substring(1), Fields);
        }

        /// <summary>Every size and offset the compiler printed, and no C# field it does not know.</summary>
        private static void CompareWith(string layoutFile)
        {
            var seen = new HashSet<FieldInfo>();
            var sized = new HashSet<string>();
            foreach (string line in File.ReadAllLines(layoutFile).Select(l => l.Trim()).Where(l => l.Length > 0))
            {
                string[] parts = line.Split(' ');
                string[] name = parts[0].Split('.');
                Type record = Records[name[0]];
                if (name.Length == 1)
                {
                    Check.Equal(int.Parse(parts[1]), Marshal.SizeOf(record), "sizeof " + name[0]);
                    sized.Add(name[0]);
                    continue;
                }
                FieldInfo field = FieldFor(record, name[1]);
                Check.True(field != null, parts[0] + " has no C# field");
                seen.Add(field);
                Check.Equal(int.Parse(parts[1]), (int)Marshal.OffsetOf(record, field.Name), "offsetof " + parts[0]);
                Check.Equal(int.Parse(parts[2]), Marshal.SizeOf(field.FieldType), "sizeof " + parts[0]);
            }
            foreach (string record in Records.Keys)
                Check.True(sized.Contains(record), "no size of " + record + " in " + layoutFile);
            foreach (Type record in Records.Values)
                foreach (FieldInfo field in record.GetFields(Fields))
                    Check.True(seen.Contains(field), record.Name + "." + field.Name + " is not in the C record");
        }

        [Test]
        private static void RecordsMatchGccOnLinux()
        {
            CompareWith(Fixture.AppFile("layout.linux.txt"));
        }

        [Test]
        private static void RecordsMatchMinGwForWindowsX64()
        {
            string file = Fixture.AppFile("layout.windows.txt");
            if (!File.Exists(file))
                throw new CheckFailed("no layout.windows.txt: the run script compiles native_check with MinGW-w64 and runs it under Wine");
            CompareWith(file);
        }

        [Test]
        private static void TheFirstUseChecksTheSizesTheHeadersGive()
        {
            var sizes = File.ReadAllLines(Fixture.AppFile("layout.linux.txt"))
                .Select(l => l.Trim().Split(' ')).Where(p => p.Length == 2)
                .ToDictionary(p => p[0], p => int.Parse(p[1]));
            Check.Equal(sizes.Count, Layout.Sizes.Length, "records checked");
            foreach (var entry in Layout.Sizes) Check.Equal(sizes[entry.Item1.Name], entry.Item2, entry.Item1.Name);
            Layout.Check();
        }

        private sealed class Export
        {
            internal string Name;
            internal string Returns;
            internal string[] Parameters;
        }

        // "TERVIX_API uint8_t Tervix_X(TervixHandle handle, void* a, ...);"
        private static List<Export> HeaderExports()
        {
            string header = File.ReadAllText(Path.Combine(Fixture.Include, "tervix.h"));
            var exports = new List<Export>();
            foreach (Match m in Regex.Matches(header, @"TERVIX_API\s+([\w\s\*]+?)\s*\b(Tervix_\w+)\s*\(([^)]*)\)"))
            {
                string list = Regex.Replace(m.Groups[3].Value, @"\s+", " ").Trim();
                exports.Add(new Export
                {
                    Name = m.Groups[2].Value,
                    Returns = Regex.Replace(m.Groups[1].Value, @"\s+", " ").Trim(),
                    Parameters = list == "void" ? new string[0] : list.Split(',').Select(p => p.Trim()).ToArray(),
                });
            }
            return exports;
        }

        private static readonly Dictionary<string, Type> Values = new Dictionary<string, Type>
        {
            { "void", typeof(void) }, { "uint8_t", typeof(byte) }, { "int32_t", typeof(int) },
            { "float", typeof(float) }, { "TervixHandle", typeof(ulong) }, { "const char*", typeof(IntPtr) },
        };

        // A C parameter's type as C# must pass it: a pointer as a pointer
        // (IntPtr, an array, ref or out), a value as its own size.
        private static bool Passes(string cType, Type type)
        {
            if (cType.Contains("*")) return type == typeof(IntPtr) || type.IsArray || type.IsByRef;
            return Values.ContainsKey(cType) && Values[cType] == type;
        }

        private static string TypeOfParameter(string declaration)
        {
            return Regex.Replace(declaration, @"\s*\b\w+(\[\w*\])?$", "").Replace(" *", "*").Trim() +
                   (declaration.EndsWith("]") ? "*" : "");
        }

        private static Dictionary<string, MethodInfo> Declared()
        {
            return typeof(NativeMethods).GetMethods(BindingFlags.Static | BindingFlags.Public)
                .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0)
                .ToDictionary(m => m.Name);
        }

        [Test]
        private static void EveryExportOfTheHeaderIsDeclaredByNameAndType()
        {
            var exports = HeaderExports();
            Check.True(exports.Count >= 19, "tervix.h read: " + exports.Count + " exports found");
            var declared = Declared();
            var expected = exports.Select(e => e.Name).Concat(new[] { "Tervix_GetInitErrorString" }).Distinct();
            Check.Sequence(expected.OrderBy(n => n, StringComparer.Ordinal),
                           declared.Keys.OrderBy(n => n, StringComparer.Ordinal), "declared exports");
            foreach (var export in exports)
            {
                MethodInfo method = declared[export.Name];
                var import = (DllImportAttribute)Attribute.GetCustomAttribute(method, typeof(DllImportAttribute));
                Check.Equal(export.Name, import.EntryPoint, export.Name + " entry point");
                Check.Equal("tervix", import.Value, export.Name + " library");
                Check.Equal(CallingConvention.Cdecl, import.CallingConvention, export.Name + " calling convention");
                Check.True(import.ExactSpelling, export.Name + " spelt exactly");
                Check.Equal(Values[export.Returns], method.ReturnType, export.Name + " returns");
                var parameters = method.GetParameters();
                Check.Equal(export.Parameters.Length, parameters.Length, export.Name + " parameters");
                for (int i = 0; i < parameters.Length; i++)
                {
                    string cType = TypeOfParameter(export.Parameters[i]);
                    Check.True(Passes(cType, parameters[i].ParameterType),
                               export.Name + " parameter " + i + ": " + cType + " is not passed as " +
                               parameters[i].ParameterType.Name);
                }
            }
            // The one export a header may not have yet.
            MethodInfo initError = declared["Tervix_GetInitErrorString"];
            Check.Equal(typeof(IntPtr), initError.ReturnType, "Tervix_GetInitErrorString returns");
            Check.Equal(0, initError.GetParameters().Length, "Tervix_GetInitErrorString parameters");
        }

        private static void DeclaredExportsAreIn(string exportsFile)
        {
            var exported = new HashSet<string>(File.ReadAllLines(exportsFile).Select(l => l.Trim()).Where(l => l.Length > 0));
            foreach (var name in Declared().Keys)
            {
                if (name == "Tervix_GetInitErrorString" && !exported.Contains(name)) continue;
                Check.True(exported.Contains(name), name + " is not exported (" + exportsFile + ")");
            }
            foreach (var name in exported)
                Check.True(Declared().ContainsKey(name), name + " is exported and not declared");
        }

        [Test]
        private static void DeclaredExportsAreTheSharedLibrarysOwn()
        {
            DeclaredExportsAreIn(Fixture.AppFile("exports.linux.txt"));
        }

        [Test]
        private static void DeclaredExportsAreTheWindowsDllsOwn()
        {
            string file = Fixture.AppFile("exports.windows.txt");
            if (!File.Exists(file))
                throw new CheckFailed("no exports.windows.txt: the run script reads tervix.dll's export table");
            DeclaredExportsAreIn(file);
        }
    }
}
