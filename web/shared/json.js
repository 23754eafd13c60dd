// JSON decoding for service replies.
//
// Device identifiers (`zorid`) are signed 64-bit integers in the service and arrive as bare JSON
// numbers. JSON.parse would round any value above 2^53 to a different device, so integer literals
// that a double cannot hold exactly are decoded as BigInt instead. Values that fit stay plain
// numbers, so ordinary counts and times are unaffected.

// Prefix of the placeholder strings that carry a wide integer through JSON.parse. It starts with
// a NUL character, which no text of the service contains.
const WIDE_MARK = '\u0000i64:';
const NUMBER_AT = /-?\d+(\.\d+)?([eE][+-]?\d+)?/y;

// Rewrites the integer literals of `text` that are outside the exactly representable range into
// marked JSON strings; everything else, string contents included, is copied unchanged.
export function markWideIntegers(text) {
  if (!/\d{16}/.test(text)) return text; // nothing long enough to lose precision
  let out = '';
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (ch === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    if (ch === '-' || (ch >= '0' && ch <= '9')) {
      NUMBER_AT.lastIndex = i;
      const m = NUMBER_AT.exec(text);
      if (m) {
        const tok = m[0];
        const integral = m[1] === undefined && m[2] === undefined;
        if (integral && !Number.isSafeInteger(Number(tok))) {
          out += '"\\u0000i64:' + tok + '"';
        } else {
          out += tok;
        }
        i += tok.length;
        continue;
      }
    }
    out += ch;
    i += 1;
  }
  return out;
}

function reviveWide(_key, value) {
  if (typeof value === 'string' && value.startsWith(WIDE_MARK)) {
    return BigInt(value.slice(WIDE_MARK.length));
  }
  return value;
}

// Parses a reply body. Throws SyntaxError for text that is not JSON.
export function parseJson(text) {
  return JSON.parse(markWideIntegers(text), reviveWide);
}
