// The page shell already shows a static frame; the application is fetched and mounted after it
// has painted, so the first paint waits on none of its code.
import './styles/app.css'

performance.mark('nbr-script-start')
void import('./boot')
