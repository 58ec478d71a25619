// node running the npm jmespath library directly: parse, search, stringify.
//   node node_search.js DOCUMENT EXPRESSION_FILE ITERATIONS [RESULT_FILE]
// Prints the median milliseconds; with RESULT_FILE, writes the result there.
const fs = require("fs");
const jmespath = require("jmespath");
const [doc, exprFile, iterations, resultFile] = process.argv.slice(2);
const text = fs.readFileSync(doc, "utf8");
const expression = fs.readFileSync(exprFile, "utf8").replace(/[\r\n]+$/, "");
const times = [];
let result;
for (let i = 0; i < Math.max(1, Number(iterations)); i++) {
  const start = process.hrtime.bigint();
  const found = jmespath.search(JSON.parse(text), expression);
  result = typeof found === "string" ? found : JSON.stringify(found);
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
times.sort((a, b) => a - b);
const n = times.length;
console.log(n % 2 ? times[(n - 1) / 2] : (times[n / 2 - 1] + times[n / 2]) / 2);
if (resultFile) fs.writeFileSync(resultFile, result);
