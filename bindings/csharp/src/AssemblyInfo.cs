using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Tervix.Net")]
[assembly: AssemblyDescription("The C# binding of the Tervix inference library")]
[assembly: AssemblyVersion("1.0.0.0")]
[assembly: InternalsVisibleTo("Tervix.Net.Tests")]
