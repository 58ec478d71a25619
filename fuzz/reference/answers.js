// npm's jmespath on every case of a generated set: one JSON line per
// document of a case, [case, document, "value", result] or
// [case, document, "error", the error's name].
//   node answers.js DOCUMENTS.jsonl CASES.tsv
const fs = require("fs");
const path = require("path");
const jmespath = require(path.join(__dirname, "node_modules", "jmespath"));

const lines = (file) => fs.readFileSync(file, "utf8").split("\n").filter((l) => l.length > 0);
const documents = lines(process.argv[2]).map((l) => JSON.parse(l));
const out = [];
lines(process.argv[3]).forEach((line, c) => {
  const tab = line.indexOf("\t");
  const expression = line.slice(tab + 1);
  for (const d of line.slice(0, tab).split(",").map(Number)) {
    try {
      const value = jmespath.search(documents[d], expression);
      out.push(JSON.stringify([c, d, "value", value === undefined ? null : value]));
    } catch (e) {
      out.push(JSON.stringify([c, d, "error", e.name || "Error"]));
    }
  }
});
process.stdout.write(out.join("\n") + "\n");
