// The dashboard's views, in navigation order. A new view is one module in this folder that
// follows the convention in web/README.md, added to this list.
import overview from './overview.js';
import sensor from './sensor.js';
import alerts from './alerts.js';
import plans from './plans.js';
import settings from './settings.js';
import weather from './weather.js';
import modbus from './modbus.js';
import gateway from './gateway.js';
import uplinks from './uplinks.js';
import gatewaySetup from './gateway_setup.js';
import gatewayBox from './gateway_box.js';
import reports from './reports.js';

export const VIEWS = [overview, sensor, alerts, plans, weather, gateway, uplinks, gatewaySetup, gatewayBox, modbus, reports, settings];
