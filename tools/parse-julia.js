// Parses Julia files with the tree-sitter Julia grammar and reports every
// syntax error (ERROR nodes) and every token the parser had to invent
// (missing nodes). Syntax only: names and types are not checked, and the
// grammar is laxer than Julia in places (it reads a stray `end` as a name).
// Usage: node tools/parse-julia.js NODE_MODULES_DIR FILE.jl...
// Exits 1 if any file has an error, 2 on bad usage.
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [modules, ...files] = process.argv.slice(2);
  if (!modules || files.length === 0) {
    console.error('usage: node parse-julia.js NODE_MODULES_DIR FILE.jl...');
    return 2;
  }
  // Resolved as a package installed in that folder would be.
  const load = require('module').createRequire(path.join(path.resolve(modules), 'x.js'));
  const { Parser, Language } = load('web-tree-sitter');
  await Parser.init();
  const julia = await Language.load(
    path.join(modules, 'tree-sitter-julia', 'tree-sitter-julia.wasm'));
  const parser = new Parser();
  parser.setLanguage(julia);
  let bad = 0;
  for (const file of files) {
    const tree = parser.parse(fs.readFileSync(file, 'utf8'));
    const problems = [];
    const visit = (node) => {
      if (node.type === 'ERROR' || node.isMissing) {
        const from = node.startPosition.row + 1;
        const to = node.endPosition.row + 1;
        const at = `${file}:${from}:${node.startPosition.column + 1}`;
        problems.push(node.isMissing ? `${at}: missing ${node.type}`
          : `${at}: syntax error in ${from === to ? `line ${from}` : `lines ${from}-${to}`}` +
            ` (${JSON.stringify(node.text.split('\n')[0].slice(0, 40))})`);
      }
      // Below an ERROR node only its own position is worth reporting.
      if (node.type !== 'ERROR') for (const child of node.children) visit(child);
    };
    if (tree.rootNode.hasError || tree.rootNode.type === 'ERROR') visit(tree.rootNode);
    if (problems.length === 0 && tree.rootNode.hasError) problems.push(`${file}: syntax error`);
    if (problems.length > 0) {
      bad++;
      problems.forEach((p) => console.log(p));
    } else {
      console.log(`${file}: parses`);
    }
  }
  return bad > 0 ? 1 : 0;
}

main().then((code) => process.exit(code), (err) => {
  console.error(err);
  process.exit(2);
});
