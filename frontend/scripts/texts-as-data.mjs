// The page texts go into the built page as one JSON string, read with
// JSON.parse when the script starts: the script engine compiles a table of a
// thousand three-item array literals far more slowly than it parses the same
// table as JSON. The texts module imports nothing, so its code runs here as
// it stands.
export function textsAsData(file) {
  return {
    name: 'tavrin-texts-as-data',
    apply: 'build',
    async transform(code, id) {
      if (id !== file) return null;
      const { TEXTS } = await import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
      const columns = [0, 1, 2].map((i) => TEXTS.map((row) => row[i]));
      return {
        code: `const [keys, ruTexts, enTexts] = JSON.parse(${JSON.stringify(JSON.stringify(columns))});
const dictionary = (texts) => {
  const d = {};
  for (let i = 0; i < keys.length; i++) d[keys[i]] = texts[i];
  return d;
};
export const ru = dictionary(ruTexts);
export const en = dictionary(enTexts);
`,
        map: null,
      };
    },
  };
}
