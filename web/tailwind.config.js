// The status page uses a handful of utility classes; the stylesheets hold the base reset and
// exactly those, so the generated files stay small and stable between builds.
module.exports = {
  content: {
    relative: true,
    files: ['./classes.txt'],
  },
  theme: {
    extend: {},
  },
  plugins: [],
};
