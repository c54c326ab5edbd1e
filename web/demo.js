// The demo page's token source for the widget: the token of the link
// (#token=...), kept for this tab.
const hash = new URLSearchParams(location.hash.replace(/^#/, ''));
if (hash.get('token')) {
  sessionStorage.setItem('tovane-demo-token', hash.get('token'));
  history.replaceState(null, '', location.pathname + location.search);
}
const token = sessionStorage.getItem('tovane-demo-token') || '';
document.getElementById('demo-state').textContent = token
  ? 'A visitor token is set: the widget is ready.'
  : 'No visitor token in the link: the widget stays hidden.';
window.tovaneDemoToken = () => token;
