import { describe, expect, it } from 'vitest';
import { markWideIntegers, parseJson } from './json.js';

describe('parseJson', () => {
  const cases = [
    { name: 'small integers stay numbers', text: '{"zorid": 2001}', want: { zorid: 2001 } },
    { name: 'largest safe integer stays a number', text: '[9007199254740991]', want: [9007199254740991] },
    { name: 'one above the safe range keeps every digit', text: '[9007199254740993]', want: [9007199254740993n] },
    { name: 'negative 64-bit minimum', text: '{"z":-9223372036854775808}', want: { z: -9223372036854775808n } },
    { name: 'fractions are left to JSON.parse', text: '[12345678901234567.5]', want: [12345678901234567.5] },
    { name: 'exponent forms are left to JSON.parse', text: '[1234567890123456789e2]', want: [1234567890123456789e2] },
    {
      name: 'digits inside strings are untouched, escaped quotes included',
      text: '{"a":"x\\"12345678901234567890","b":12345678901234567890}',
      want: { a: 'x"12345678901234567890', b: 12345678901234567890n },
    },
    {
      name: 'nested arrays and objects',
      text: '{"list":[{"zorid":18446744073709551,"n":"-"},{"zorid":"860123456789012"}]}',
      want: { list: [{ zorid: 18446744073709551n, n: '-' }, { zorid: '860123456789012' }] },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(parseJson(c.text)).toStrictEqual(c.want);
    });
  }

  it('leaves text without long digit runs as it is', () => {
    const text = '{"code":200,"data":{"total":3},"message":"ok"}';
    expect(markWideIntegers(text)).toBe(text);
  });

  it('throws for text that is not JSON', () => {
    expect(() => parseJson('<html>502 Bad Gateway</html>')).toThrow(SyntaxError);
  });
});
