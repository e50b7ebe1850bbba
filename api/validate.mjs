// Checks the control API's OpenAPI document: node validate.mjs [document]
// Prints each problem and exits 1 when there is any, else prints the verdict and exits 0.
import { checkDocument, kDocumentPath, operationsOf, readDocument } from './check.mjs';

const file = process.argv[2] ?? kDocumentPath;
const doc = readDocument(file);
const { valid, version, problems } = await checkDocument(doc);
if (!valid) {
  for (const p of problems) console.error(`${file}: ${p}`);
  console.error(`${file}: not valid (${problems.length} problem(s))`);
  process.exit(1);
}
console.log(`${file}: valid OpenAPI ${version}, ${Object.keys(doc.paths).length} paths, ` +
  `${operationsOf(doc).length} operations, every schema compiled`);
