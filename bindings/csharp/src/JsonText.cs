using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Tervix
{
    /// <summary>
    /// A strict JSON reader for the header's parameter text: objects as
    /// dictionaries (the first of repeated keys wins, as the library's
    /// look-up does), arrays as lists, numbers as doubles, true, false and
    /// null, strings as their bytes decoded as UTF-8. Null for a text that
    /// is no JSON, which the library reads as holding no members.
    /// </summary>
    internal sealed class JsonText
    {
        private static readonly Encoding Utf8 = new UTF8Encoding(false, false);
        private readonly byte[] text;
        private readonly int end;
        private int at;

        private JsonText(byte[] text, int start, int count)
        {
            this.text = text;
            at = start;
            end = start + count;
        }

        internal static object Parse(byte[] text, int start, int count)
        {
            var reader = new JsonText(text, start, count);
            try
            {
                object value = reader.Value(0);
                reader.Space();
                return reader.at == reader.end ? value : null;
            }
            catch (FormatException)
            {
                return null;
            }
        }

        internal static object Parse(string text)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(text);
            return Parse(bytes, 0, bytes.Length);
        }

        private static FormatException Bad()
        {
            return new FormatException("no JSON");
        }

        private void Space()
        {
            while (at < end && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) at++;
        }

        private byte Next()
        {
            Space();
            if (at >= end) throw Bad();
            return text[at];
        }

        private void Expect(string word)
        {
            foreach (char c in word)
            {
                if (at >= end || text[at] != c) throw Bad();
                at++;
            }
        }

        private object Value(int depth)
        {
            if (depth > 100000) throw Bad();
            byte c = Next();
            switch (c)
            {
                case (byte)'{': return Object(depth);
                case (byte)'[': return Array(depth);
                case (byte)'"': return String();
                case (byte)'t': Expect("true"); return true;
                case (byte)'f': Expect("false"); return false;
                case (byte)'n': Expect("null"); return null;
                default: return Number();
            }
        }

        private Dictionary<string, object> Object(int depth)
        {
            var members = new Dictionary<string, object>(StringComparer.Ordinal);
            at++;
            if (Next() == '}') { at++; return members; }
            while (true)
            {
                if (Next() != '"') throw Bad();
                string key = String();
                if (Next() != ':') throw Bad();
                at++;
                object value = Value(depth + 1);
                if (!members.ContainsKey(key)) members.Add(key, value);
                byte c = Next();
                at++;
                if (c == '}') return members;
                if (c != ',') throw Bad();
            }
        }

        private List<object> Array(int depth)
        {
            var elements = new List<object>();
            at++;
            if (Next() == ']') { at++; return elements; }
            while (true)
            {
                elements.Add(Value(depth + 1));
                byte c = Next();
                at++;
                if (c == ']') return elements;
                if (c != ',') throw Bad();
            }
        }

        private string String()
        {
            at++;
            var bytes = new List<byte>();
            while (true)
            {
                if (at >= end) throw Bad();
                byte c = text[at++];
                if (c == '"') return Utf8.GetString(bytes.ToArray());
                if (c < 0x20) throw Bad();
                if (c != '\\') { bytes.Add(c); continue; }
                if (at >= end) throw Bad();
                c = text[at++];
                switch (c)
                {
                    case (byte)'"': case (byte)'\\': case (byte)'/': bytes.Add(c); break;
                    case (byte)'b': bytes.Add(8); break;
                    case (byte)'f': bytes.Add(12); break;
                    case (byte)'n': bytes.Add(10); break;
                    case (byte)'r': bytes.Add(13); break;
                    case (byte)'t': bytes.Add(9); break;
                    case (byte)'u':
                        int code = Hex4();
                        if (code >= 0xD800 && code <= 0xDBFF)
                        {
                            // A high surrogate needs its low half.
                            if (at + 1 >= end || text[at] != '\\' || text[at + 1] != 'u') throw Bad();
                            at += 2;
                            int low = Hex4();
                            if (low < 0xDC00 || low > 0xDFFF) throw Bad();
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        }
                        bytes.AddRange(Utf8.GetBytes(char.ConvertFromUtf32(code >= 0xDC00 && code <= 0xDFFF ? 0xFFFD : code)));
                        break;
                    default: throw Bad();
                }
            }
        }

        private int Hex4()
        {
            if (at + 4 > end) throw Bad();
            string digits = Encoding.ASCII.GetString(text, at, 4);
            int code;
            if (!int.TryParse(digits, NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out code))
                throw Bad();
            at += 4;
            return code;
        }

        private double Number()
        {
            int start = at;
            if (at < end && text[at] == '-') at++;
            if (at < end && text[at] == '0') at++;
            else if (at < end && text[at] >= '1' && text[at] <= '9') Digits();
            else throw Bad();
            if (at < end && text[at] == '.') { at++; if (Digits() == 0) throw Bad(); }
            if (at < end && (text[at] == 'e' || text[at] == 'E'))
            {
                at++;
                if (at < end && (text[at] == '+' || text[at] == '-')) at++;
                if (Digits() == 0) throw Bad();
            }
            return double.Parse(Encoding.ASCII.GetString(text, start, at - start), NumberStyles.Float,
                                CultureInfo.InvariantCulture);
        }

        private int Digits()
        {
            int start = at;
            while (at < end && text[at] >= '0' && text[at] <= '9') at++;
            return at - start;
        }
    }
}
